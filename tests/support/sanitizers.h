// Whether this program was built with a sanitiser. A sanitised process runs several times slower
// and keeps freed memory in quarantine (AddressSanitizer: 256 MiB by default) before reusing it,
// so a test that bounds a process's answer time or growth under load allows for both.
#pragma once

#include <cstddef>

namespace support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitised = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitised = true;
#else
inline constexpr bool kSanitised = false;
#endif
#else
inline constexpr bool kSanitised = false;
#endif

// How many times longer a bound on time is in a sanitised build.
inline constexpr int kSlowdown = kSanitised ? 4 : 1;
// What a sanitiser's run time may hold of a busy process's memory besides the process's own.
inline constexpr std::size_t kSanitiserMemory = kSanitised ? std::size_t{320} << 20 : 0;

}  // namespace support
