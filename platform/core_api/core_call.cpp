/*
 * Copies bytes into core buffers, reads them back, and turns a call status into an exception. The
 * buffer helpers go through makeCoreCallOrDie(), so a failed copy or free ends the process instead
 * of raising an error. Whoever lifts a buffer also frees it, after its contents have been copied
 * out.
 */
#include "platform/core_api/core_call.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace orvane::core_api {

void fatalError(std::string_view message) {
  std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

CoreBuffer copyToCoreBuffer(std::span<const std::uint8_t> bytes) {
  // The length travels as int32_t: 2147483647 bytes still pass, while one more would turn negative
  // in the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
    fatalError("value too large for a buffer");
  return makeCoreCallOrDie([&](CallStatus* s) {
    return orvane_client_core_buffer_from_bytes(
        BorrowedBytes{static_cast<std::int32_t>(bytes.size()), bytes.data()}, s);
  });
}

void freeCoreBuffer(CoreBuffer buffer) {
  makeCoreCallOrDie([&](CallStatus* s) { orvane_client_core_buffer_free(buffer, s); });
}

std::string liftString(CoreBuffer buffer) {
  std::string text = decodeUtf8Lossy(bufferBytes(buffer));
  freeCoreBuffer(buffer);
  return text;
}

CoreBuffer lowerString(std::string_view text) {
  return copyToCoreBuffer({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Returns only on success, so a caller may use the flat result after it. ORVANE_CALL_ERROR becomes
// an OrvaneError only if the operation declares that type; with ErrorType::none it is a broken
// boundary and raises unexpectedCallError.
void checkCallStatus(CallStatus& status, ErrorType errors) {
  switch (static_cast<std::uint8_t>(status.code)) {
    case ORVANE_CALL_SUCCESS:
      return;
    case ORVANE_CALL_ERROR:
      if (errors == ErrorType::orvaneError) throw liftOrvaneError(status.error_buf);
      freeCoreBuffer(status.error_buf);
      throw CoreInternalError(CoreInternalError::Case::unexpectedCallError);
    case ORVANE_CALL_UNEXPECTED_ERROR: {
      const bool empty = status.error_buf.len == 0 || status.error_buf.data == nullptr;
      // The text is decoded into its own string before the buffer is freed. A length of 0 or null
      // data gives the fixed text.
      std::string message =
          empty ? "Core panicked" : decodeUtf8Lossy(bufferBytes(status.error_buf));
      freeCoreBuffer(status.error_buf);
      throw CoreInternalError(CoreInternalError::Case::corePanic, std::move(message));
    }
    case ORVANE_CALL_CANCELLED:
      freeCoreBuffer(status.error_buf);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    default:
      throw CoreInternalError(CoreInternalError::Case::unexpectedCallStatusCode);
  }
}

std::string recordText(CoreBuffer record, CoreBuffer (*text_fn)(CoreBuffer, CallStatus*)) {
  try {
    return liftString(
        makeCoreCall([&](CallStatus* s) { return text_fn(record, s); }, ErrorType::none));
  } catch (const std::exception& e) {
    fatalError(std::string("record text failed: ") + e.what());
  }
}

}  // namespace orvane::core_api
