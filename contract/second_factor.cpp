/*
 * Validates second-factor values and converts them to and from JSON. Codes and credentials go
 * through a make function that returns an empty optional for unacceptable input, and their readers
 * turn that into a decoding error carrying the rule text. Composite records are read and written
 * field by field under fixed keys, and reach the nested types through their own readJson and
 * writeJson overloads. Each reader and writer pair has to agree on key names and on which fields
 * are optional.
 */
#include "contract/second_factor.h"

#include "contract/codecs.h"
#include "contract/unicode.h"

namespace orvane::contract {
namespace {

// These texts spell the limits out in words, while the checks use constants from the DTO classes,
// so a changed limit has to be updated in both places.
constexpr std::string_view kCodeRule = "A second-factor code is 1 to 64 ASCII digits.";
constexpr std::string_view kCredentialRule =
    "A security key credential is non-empty JSON of at most 64 KiB.";
constexpr std::string_view kAttemptIdRule = "A second-factor attemptId is at most 64 characters.";

// Goes from cheap to costly. The byte cap bounds the work of counting, and an id with no more
// bytes than the character limit passes at once, as each character takes at least one byte. Only
// ids in between are counted: with a limit of 64, 40 two-byte letters are 80 bytes yet 40
// characters.
bool attemptIdWithinLimit(std::string_view id) {
  if (id.size() > SecondFactorAttemptDTO::kMaxAttemptIdBytes) return false;
  if (id.size() <= SecondFactorAttemptDTO::kMaxAttemptIdCharacters) return true;
  return graphemeCount(id, SecondFactorAttemptDTO::kMaxAttemptIdCharacters).has_value();
}

}  // namespace

std::optional<SecondFactorCodeDTO> SecondFactorCodeDTO::make(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
  for (char c : digits) {
    // Compares raw bytes, so spaces, signs and the bytes of non-ASCII digits are refused whether
    // char is signed or not. Leading zeros pass, because the code stays text and is not converted
    // to a number.
    if (c < '0' || c > '9') return std::nullopt;
  }
  return SecondFactorCodeDTO(digits);
}

std::optional<SecondFactorCredentialDTO> SecondFactorCredentialDTO::make(std::string_view json) {
  // The limit counts bytes, not characters; a text of exactly kMaxBytes is accepted.
  if (json.empty() || json.size() > kMaxBytes) return std::nullopt;
  return SecondFactorCredentialDTO(json);
}

// Prints only two fields, for example "SecondFactorAttemptDTO(finished: false, outcome: nil)". The
// attemptId, email and setup data stay out of the text.
std::string SecondFactorAttemptDTO::description() const {
  return std::string("SecondFactorAttemptDTO(finished: ") + (finished ? "true" : "false") +
         ", outcome: " + (outcome ? std::string(rawValue(*outcome)) : "nil") + ")";
}

SecondFactorCodeDTO readJson(Tag<SecondFactorCodeDTO>, const JsonIn& json, Path& path) {
  auto code = SecondFactorCodeDTO::make(readStringRef(json, path));
  // The dereference below depends on corrupt not returning, since code is empty on this branch.
  if (!code) corrupt(path, kCodeRule);
  return std::move(*code);
}

// Writes a bare value and not an object, matching the reader, which expects a string at this
// position.
void writeJson(JsonOut& out, const SecondFactorCodeDTO& code) {
  writeJson(out, code.digits());
}

SecondFactorCredentialDTO readJson(Tag<SecondFactorCredentialDTO>, const JsonIn& json, Path& path) {
  auto credential = SecondFactorCredentialDTO::make(readStringRef(json, path));
  if (!credential) corrupt(path, kCredentialRule);
  return std::move(*credential);
}

void writeJson(JsonOut& out, const SecondFactorCredentialDTO& credential) {
  writeJson(out, credential.json());
}

SecondFactorRedactedText readJson(Tag<SecondFactorRedactedText>, const JsonIn& json, Path& path) {
  return SecondFactorRedactedText(readStringRef(json, path));
}

void writeJson(JsonOut& out, const SecondFactorRedactedText& text) {
  writeJson(out, text.text());
}

SecondFactorTotpSetupDTO readJson(Tag<SecondFactorTotpSetupDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  SecondFactorTotpSetupDTO setup;
  setup.uri = object.required<SecondFactorRedactedText>("uri");
  setup.secret = object.required<SecondFactorRedactedText>("secret");
  return setup;
}

void writeJson(JsonOut& out, const SecondFactorTotpSetupDTO& setup) {
  ObjectWriter object(out);
  object.put("uri", setup.uri);
  object.put("secret", setup.secret);
}

SecondFactorKeyCeremonyDTO readJson(Tag<SecondFactorKeyCeremonyDTO>, const JsonIn& json,
                                    Path& path) {
  ObjectReader object(json, path);
  SecondFactorKeyCeremonyDTO ceremony;
  // Read as optional, so a ceremony without a registrationId decodes, whereas options and
  // relyingPartyId are required.
  ceremony.registrationId = object.optional<std::string>("registrationId");
  ceremony.options = object.required<SecondFactorRedactedText>("options");
  ceremony.relyingPartyId = object.required<std::string>("relyingPartyId");
  return ceremony;
}

void writeJson(JsonOut& out, const SecondFactorKeyCeremonyDTO& ceremony) {
  ObjectWriter object(out);
  object.putOptional("registrationId", ceremony.registrationId);
  object.put("options", ceremony.options);
  object.put("relyingPartyId", ceremony.relyingPartyId);
}

SecondFactorAttemptDTO readJson(Tag<SecondFactorAttemptDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  SecondFactorAttemptDTO attempt;
  attempt.attemptId = object.required<std::string>("attemptId");
  // Checked before the other fields are read. failAt is given the key because the path here refers
  // to the whole object, unlike in the single-value readers above.
  if (!attemptIdWithinLimit(attempt.attemptId)) {
    object.failAt("attemptId", DecodeError::Kind::dataCorrupted, kAttemptIdRule);
  }
  attempt.finished = object.required<bool>("finished");
  // The optional fields are decoded independently and not checked against each other: an attempt
  // that is finished but has no outcome is accepted, so consumers have to handle that combination.
  attempt.outcome = object.optional<SecondFactorOutcomeDTO>("outcome");
  attempt.retryAfterSeconds = object.optional<std::uint32_t>("retryAfterSeconds");
  attempt.reason = object.optional<std::string>("reason");
  attempt.completion = object.optional<SsoAuthCompletionKind>("completion");
  attempt.codeLength = object.optional<std::int64_t>("codeLength");
  attempt.factors = object.optional<std::vector<SecondFactorMethodDTO>>("factors");
  attempt.allowedMethods = object.optional<std::vector<SecondFactorMethodDTO>>("allowedMethods");
  attempt.totp = object.optional<SecondFactorTotpSetupDTO>("totp");
  attempt.securityKey = object.optional<SecondFactorKeyCeremonyDTO>("securityKey");
  attempt.email = object.optional<SecondFactorRedactedText>("email");
  return attempt;
}

// Uses the same keys as the reader; a new field has to be added in both functions, or it is lost
// on a round trip.
void writeJson(JsonOut& out, const SecondFactorAttemptDTO& attempt) {
  ObjectWriter object(out);
  object.put("attemptId", attempt.attemptId);
  object.put("finished", attempt.finished);
  object.putOptional("outcome", attempt.outcome);
  object.putOptional("retryAfterSeconds", attempt.retryAfterSeconds);
  object.putOptional("reason", attempt.reason);
  object.putOptional("completion", attempt.completion);
  object.putOptional("codeLength", attempt.codeLength);
  object.putOptional("factors", attempt.factors);
  object.putOptional("allowedMethods", attempt.allowedMethods);
  object.putOptional("totp", attempt.totp);
  object.putOptional("securityKey", attempt.securityKey);
  object.putOptional("email", attempt.email);
}

ORVANE_CONTRACT_JSON(SecondFactorMethodDTO)
ORVANE_CONTRACT_JSON(SecondFactorOriginDTO)
ORVANE_CONTRACT_JSON(SecondFactorCodeDTO)
ORVANE_CONTRACT_JSON(SecondFactorCredentialDTO)
ORVANE_CONTRACT_JSON(SecondFactorRedactedText)
ORVANE_CONTRACT_JSON(SecondFactorOutcomeDTO)
ORVANE_CONTRACT_JSON(SecondFactorReleaseOutcomeDTO)
ORVANE_CONTRACT_JSON(SecondFactorTotpSetupDTO)
ORVANE_CONTRACT_JSON(SecondFactorKeyCeremonyDTO)
ORVANE_CONTRACT_JSON(SecondFactorAttemptDTO)

}  // namespace orvane::contract
