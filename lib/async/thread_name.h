// Thread names: the full name for logs and a short OS name, because Linux keeps at most 15 bytes
// ("orvane-connection-listener-3" becomes "orvane-lsn-3").
#pragma once

#include <string>
#include <string_view>

namespace async {

// The OS form of `full`: unchanged when it fits in 15 bytes, otherwise the first word, shortened
// middle words and a trailing number kept whole.
std::string os_thread_name(std::string_view full);

// Names the calling thread: the OS name (os_thread_name) and the full name for logs.
void set_thread_name(std::string_view full);

// The full name given to the calling thread, or "" when it was never named.
const std::string& thread_name();

}  // namespace async
