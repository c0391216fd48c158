// One flat call from the platform side: the initialisation check, the status, and lifting the
// result or raising the error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ffi/orvane_client_core.h"
#include "platform/core_api/buffer_codec.h"
#include "platform/core_api/core_init.h"
#include "platform/core_api/orvane_error.h"

namespace orvane::core_api {

// Stops the process: a broken invariant of the boundary.
[[noreturn]] void fatalError(std::string_view message);

// Copies bytes into a new core buffer; cannot fail for a well-formed value.
CoreBuffer copyToCoreBuffer(std::span<const std::uint8_t> bytes);
// Releases a buffer the core handed over.
void freeCoreBuffer(CoreBuffer buffer);

inline std::span<const std::uint8_t> bufferBytes(const CoreBuffer& b) {
  if (b.data == nullptr) return {};
  return {b.data, static_cast<std::size_t>(b.len)};
}

// Reads one value that fills the buffer exactly, then releases the buffer.
template <typename Read>
auto liftBuffer(CoreBuffer buffer, Read&& read) -> decltype(read(std::declval<Reader&>())) {
  struct Release {
    CoreBuffer b;
    ~Release() { freeCoreBuffer(b); }
  } release{buffer};
  Reader reader(bufferBytes(buffer));
  auto value = read(reader);
  if (reader.remaining() != 0) throw CoreInternalError(CoreInternalError::Case::incompleteData);
  return value;
}

template <typename T>
T liftValue(CoreBuffer buffer) {
  return liftBuffer(buffer, [](Reader& r) { return Codec<T>::read(r); });
}

template <typename T>
CoreBuffer lowerValue(const T& value) {
  std::vector<std::uint8_t> bytes;
  Codec<T>::write(bytes, value);
  return copyToCoreBuffer(bytes);
}

// A whole String result or argument: raw UTF-8, no count.
std::string liftString(CoreBuffer buffer);
CoreBuffer lowerString(std::string_view text);

// Whether a failing operation carries OrvaneError, or has no error type at all.
enum class ErrorType { orvaneError, none };

// Raises the error a non-zero status stands for; releases its buffer.
void checkCallStatus(CallStatus& status, ErrorType errors);

// Runs one flat call. `call` receives the status pointer and returns the flat result.
template <typename Call>
auto makeCoreCall(Call&& call, ErrorType errors = ErrorType::orvaneError) {
  ensureCoreInitialized();
  CallStatus status{0, {0, 0, nullptr}};
  if constexpr (std::is_void_v<decltype(call(&status))>) {
    call(&status);
    checkCallStatus(status, errors);
  } else {
    auto result = call(&status);
    checkCallStatus(status, errors);
    return result;
  }
}

// For the steps that must not fail: any error stops the process.
template <typename Call>
auto makeCoreCallOrDie(Call&& call) {
  try {
    return makeCoreCall(std::forward<Call>(call), ErrorType::none);
  } catch (const std::exception& e) {
    fatalError(std::string("core call failed where it cannot: ") + e.what());
  }
}

// The core's text form of a record, through its flat text function.
std::string recordText(CoreBuffer record, CoreBuffer (*text_fn)(CoreBuffer, CallStatus*));

}  // namespace orvane::core_api
