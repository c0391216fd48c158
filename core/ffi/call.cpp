/*
 * Builds the failure reports of exported calls: a code plus a buffer that carries either a
 * serialised error or plain text. The text from arg_failure reaches the same status through
 * ArgumentError and `exported`.
 */
#include "core/ffi/call.h"

#include <spdlog/spdlog.h>

namespace orvane::ffi {

CoreBuffer lower_error(const OrvaneError& error) {
  Writer writer;
  writer.put_i32(error.index());
  Codec<std::string>::write(writer, error.display());
  return std::move(writer).into_buffer();
}

// Overwrites error_buf without releasing what it held, so call it on a fresh status.
void set_error(CallStatus* status, const OrvaneError& error) {
  status->code = ORVANE_CALL_ERROR;
  status->error_buf = lower_error(error);
}

void set_unexpected(CallStatus* status, std::string_view message) {
  status->code = ORVANE_CALL_UNEXPECTED_ERROR;
  status->error_buf = lower_string(message);
}

std::string arg_failure(std::string_view name, std::string_view reason) {
  std::string text = "Failed to convert arg '";
  text += name;
  text += "':\n";
  text += reason;
  return text;
}

void note_contained_panic() {
  spdlog::error("core API call panicked; the panic was contained");
}

}  // namespace orvane::ffi
