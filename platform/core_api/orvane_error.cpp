/*
 * Decodes the core's error buffer into an OrvaneError, whose description is built once at
 * construction so that what() can return a stable pointer.
 */
#include "platform/core_api/orvane_error.h"

#include <array>

#include "platform/core_api/buffer_codec.h"
#include "platform/core_api/core_call.h"

namespace orvane::core_api {
namespace {

// Backslash-escapes quotes and backslashes only: a"b becomes "a\"b", while a line break passes
// unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string_view caseName(OrvaneError::Case kind) {
  // Cases count from 1 and the table from 0, so case 1 reads element 0.
  return kOrvaneErrorCaseNames[static_cast<std::size_t>(kind) - 1];
}

// The description reads the member message_, since the parameter has been moved from; message_
// must stay declared before description_.
OrvaneError::OrvaneError(Case kind, std::string message)
    : kind_(kind),
      message_(std::move(message)),
      description_("orvane::core_api::OrvaneError::" + std::string(caseName(kind)) +
                   "(message: " + quoted(message_) + ")") {}

OrvaneError liftOrvaneError(CoreBuffer buffer) {
  return liftBuffer(buffer, [](Reader& r) {
    const auto index = r.readInt<std::int32_t>();
    // Checked before the cast, because caseName indexes its table without a check.
    if (index < 1 || index > OrvaneError::kCaseCount) {
      throw CoreInternalError(CoreInternalError::Case::unexpectedEnumCase);
    }
    return OrvaneError(static_cast<OrvaneError::Case>(index), Codec<std::string>::read(r));
  });
}

}  // namespace orvane::core_api

// Hashes the same two fields that operator== compares, so equal errors hash alike.
std::size_t std::hash<orvane::core_api::OrvaneError>::operator()(
    const orvane::core_api::OrvaneError& e) const noexcept {
  std::size_t seed = static_cast<std::size_t>(e.kind());
  orvane::core_api::hash_combine(seed, e.message());
  return seed;
}
