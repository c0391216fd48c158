/*
 * Turns the sign-in records into JSON and back, and makes log texts of them that hide what they
 * carry. The completion's codec nests the identity's through the `identity` member, so a change to
 * the identity's JSON form changes the completion's as well. Reader and writer meet only in the
 * member names, which must stay the same strings in both.
 */
#include "contract/auth_ipc.h"

#include "contract/codecs.h"

namespace orvane::contract {

std::string SsoAuthCompletionDTO::description() const {
  return "SsoAuthCompletionDTO(kind: " + std::string(rawValue(kind)) +
         ", identity: " + (identity ? "<redacted>" : "nil") + ")";
}

// A completed sign-in hands on to the completion's own text, which already hides the identity. For
// the other case the URL is never looked at, so nothing of it can reach a log.
std::string BeginSsoAuthResult::description() const {
  if (const auto* completed = std::get_if<Completed>(&value_)) {
    return "BeginSsoAuthResult.completed(" + completed->completion.description() + ")";
  }
  return "BeginSsoAuthResult.authorizationUrl(<redacted>)";
}

SsoIdentityDTO readJson(Tag<SsoIdentityDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  return SsoIdentityDTO{object.required<std::string>("email")};
}

void writeJson(JsonOut& out, const SsoIdentityDTO& identity) {
  ObjectWriter object(out);
  object.put("email", identity.email);
}

SsoAuthCompletionDTO readJson(Tag<SsoAuthCompletionDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  SsoAuthCompletionDTO completion;
  completion.kind = object.required<SsoAuthCompletionKind>("kind");
  completion.identity = object.optional<SsoIdentityDTO>("identity");
  return completion;
}

void writeJson(JsonOut& out, const SsoAuthCompletionDTO& completion) {
  ObjectWriter object(out);
  object.put("kind", completion.kind);
  object.putOptional("identity", completion.identity);
}

// The same five types are declared in the header; a type added to one list needs its line in the
// other.
ORVANE_CONTRACT_JSON(SsoStartIntent)
ORVANE_CONTRACT_JSON(SsoAuthCompletionKind)
ORVANE_CONTRACT_JSON(SsoClearAck)
ORVANE_CONTRACT_JSON(SsoIdentityDTO)
ORVANE_CONTRACT_JSON(SsoAuthCompletionDTO)

}  // namespace orvane::contract
