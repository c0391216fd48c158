// Second-factor step-up: the values that its requests carry, the held step-up, and the
// outcome of every second-factor operation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/auth_ipc.h"
#include "contract/codec.h"
#include "contract/enum_text.h"
#include "lib/secret/secret.h"

namespace orvane::contract {

// Position is the only link between these enumerators and the texts in the EnumText table below,
// so a value added or moved here needs the same change there.
enum class SecondFactorMethodDTO { totp, otpEmail, securityKey, unknown };
// `register` is a keyword of the language, hence the trailing underscore.
enum class SecondFactorOriginDTO { register_, tenantTransition };

// The four texts stand in enumerator order: totp is 0 and "totp" is names[0], securityKey is 2 and
// "securityKey" is names[2].
template <>
struct EnumText<SecondFactorMethodDTO> {
  static constexpr std::array<std::string_view, 4> names{"totp", "otpEmail", "securityKey",
                                                         "unknown"};
  // Not every table has a fallback. The origin table below declares none, so a text outside its
  // two has no value set aside for it.
  static constexpr SecondFactorMethodDTO fallback = SecondFactorMethodDTO::unknown;
};
template <>
struct EnumText<SecondFactorOriginDTO> {
  static constexpr std::array<std::string_view, 2> names{"register", "tenantTransition"};
};

using DebugDump = std::vector<std::pair<std::string, std::string>>;

// A one-time code as the user typed it: 1 to 64 ASCII digits.
class SecondFactorCodeDTO {
 public:
  static constexpr std::size_t kMaxDigits = 64;
  // The constructor is private, so code outside the class can get its first value only from here
  // and must test the optional before using it.
  static std::optional<SecondFactorCodeDTO> make(std::string_view digits);

  // Returns a reference into this object, which must therefore outlive every use of it.
  const secret::String& digits() const { return digits_; }
  // The text is fixed, so it does not show even how many digits are held.
  std::string description() const { return "SecondFactorCodeDTO(<redacted>)"; }
  std::string debugDescription() const { return description(); }
  // The member's name stays visible and its value is replaced, so a dump shows the structure
  // without the code.
  DebugDump debugDump() const { return {{"digits", "<redacted>"}}; }
  bool operator==(const SecondFactorCodeDTO&) const = default;

 private:
  // Stores the text without checking it; the digit and length rules belong to make, which has to
  // apply them before it calls this.
  explicit SecondFactorCodeDTO(std::string_view digits) : digits_(digits) {}
  secret::String digits_;
};

// A security key's answer as JSON text of 1 to 65,536 bytes; its content is not examined.
class SecondFactorCredentialDTO {
 public:
  // The limit counts bytes, not characters: 65,536 is 64 * 1024, and a character that takes three
  // bytes in UTF-8 uses up three of them.
  static constexpr std::size_t kMaxBytes = 65536;
  // An empty optional is the only sign of refusal; it carries no reason, so a caller cannot tell
  // empty text from text that is too long.
  static std::optional<SecondFactorCredentialDTO> make(std::string_view json);

  const secret::String& json() const { return json_; }
  std::string description() const { return "SecondFactorCredentialDTO(<redacted>)"; }
  std::string debugDescription() const { return description(); }
  DebugDump debugDump() const { return {{"json", "<redacted>"}}; }
  bool operator==(const SecondFactorCredentialDTO&) const = default;

 private:
  explicit SecondFactorCredentialDTO(std::string_view json) : json_(json) {}
  secret::String json_;
};

// Any text that must never appear in a text form.
class SecondFactorRedactedText {
 public:
  // The default constructor lets the structs below hold this type as a plain member and still be
  // built without arguments. Unlike the code and the credential, this type has no make and sets no
  // limit, so empty text is a valid value.
  SecondFactorRedactedText() = default;
  // Being explicit, it keeps an ordinary string from turning into redacted text unnoticed; the
  // wrapping has to be written out.
  explicit SecondFactorRedactedText(std::string_view text) : text_(text) {}

  const secret::String& text() const { return text_; }
  std::string description() const { return "<redacted>"; }
  std::string debugDescription() const { return description(); }
  DebugDump debugDump() const { return {{"text", "<redacted>"}}; }
  bool operator==(const SecondFactorRedactedText&) const = default;

 private:
  secret::String text_;
};

// One list serves all operations, so a caller must be ready for values that belong to another
// operation. The order has to match the table of 24 texts below.
enum class SecondFactorOutcomeDTO {
  proved,
  registered,
  sent,
  codeInvalid,
  throttled,
  methodUnavailable,
  unavailable,
  busy,
  signInAgain,
  listed,
  totpSetup,
  keyRegistration,
  emailArmed,
  alreadySetUp,
  emailNotVerified,
  limitReached,
  unsupported,
  confirmed,
  keyRejected,
  keyNameTooLong,
  verificationSent,
  emailAlreadyVerified,
  keyChallenge,
  unknown,
};
// Both this enum and the one above have busy and unknown, but scoped enums do not convert into
// each other, so a release result cannot be passed as an operation's outcome.
enum class SecondFactorReleaseOutcomeDTO { released, notPending, notReleasable, busy, unknown };

template <>
struct EnumText<SecondFactorOutcomeDTO> {
  // The size is written by hand. A 25th text without a new size does not compile, but a larger
  // size with a text left out does, and leaves an empty text at the end. To check the order, count
  // from 0: busy is 7 in the enum and "busy" is names[7].
  static constexpr std::array<std::string_view, 24> names{"proved",
                                                          "registered",
                                                          "sent",
                                                          "codeInvalid",
                                                          "throttled",
                                                          "methodUnavailable",
                                                          "unavailable",
                                                          "busy",
                                                          "signInAgain",
                                                          "listed",
                                                          "totpSetup",
                                                          "keyRegistration",
                                                          "emailArmed",
                                                          "alreadySetUp",
                                                          "emailNotVerified",
                                                          "limitReached",
                                                          "unsupported",
                                                          "confirmed",
                                                          "keyRejected",
                                                          "keyNameTooLong",
                                                          "verificationSent",
                                                          "emailAlreadyVerified",
                                                          "keyChallenge",
                                                          "unknown"};
  static constexpr SecondFactorOutcomeDTO fallback = SecondFactorOutcomeDTO::unknown;
};
template <>
struct EnumText<SecondFactorReleaseOutcomeDTO> {
  static constexpr std::array<std::string_view, 5> names{"released", "notPending", "notReleasable",
                                                         "busy", "unknown"};
  static constexpr SecondFactorReleaseOutcomeDTO fallback = SecondFactorReleaseOutcomeDTO::unknown;
};

// Both members are wrapped, because the uri and the secret must each stay out of text forms.
struct SecondFactorTotpSetupDTO {
  SecondFactorRedactedText uri;
  SecondFactorRedactedText secret;
  bool operator==(const SecondFactorTotpSetupDTO&) const = default;
};

// Only the options are wrapped for redaction; the two ids are ordinary strings. The registrationId
// is optional, so a ceremony can exist without one.
struct SecondFactorKeyCeremonyDTO {
  std::optional<std::string> registrationId;
  SecondFactorRedactedText options;
  std::string relyingPartyId;
  bool operator==(const SecondFactorKeyCeremonyDTO&) const = default;
};

// Only attemptId and finished are always present. The type does not tie the optional members to
// particular outcomes, so test each one before reading it.
struct SecondFactorAttemptDTO {
  // Both limits apply to one id. 64 characters of four bytes take 256 bytes and fit, while a few
  // characters built from very many bytes can pass this limit and still break the one of 1024
  // bytes. Assigning attemptId checks neither.
  static constexpr std::size_t kMaxAttemptIdCharacters = 64;
  // One character can be many bytes; this bounds what a single identifier may carry.
  static constexpr std::size_t kMaxAttemptIdBytes = 1024;

  std::string attemptId;
  bool finished = false;
  // An empty optional means that no outcome is given, which is not the same as the value unknown.
  std::optional<SecondFactorOutcomeDTO> outcome;
  // Zero seconds and no value are different states and compare unequal.
  std::optional<std::uint32_t> retryAfterSeconds;
  std::optional<std::string> reason;
  std::optional<SsoAuthCompletionKind> completion;
  // The type is signed and sets no range, so a reader must allow for zero and negative values.
  std::optional<std::int64_t> codeLength;
  // An absent list and an empty list are different values here and in allowedMethods, and equality
  // tells them apart.
  std::optional<std::vector<SecondFactorMethodDTO>> factors;
  std::optional<std::vector<SecondFactorMethodDTO>> allowedMethods;
  std::optional<SecondFactorTotpSetupDTO> totp;
  std::optional<SecondFactorKeyCeremonyDTO> securityKey;
  std::optional<SecondFactorRedactedText> email;

  std::string description() const;
  std::string debugDescription() const { return description(); }
  bool operator==(const SecondFactorAttemptDTO&) const = default;
};

// The pending flag says whether a step-up is held; the other members are optional and may be
// absent.
struct SecondFactorStepUpDTO {
  bool pending = false;
  std::optional<std::string> stepUpId;
  std::optional<std::string> accountId;
  std::optional<std::uint32_t> expiresInSeconds;
  std::optional<SecondFactorOriginDTO> origin;
  std::optional<SecondFactorAttemptDTO> attempt;

  // The empty braces apply the member defaults: pending is false and every optional is empty. A
  // caller can therefore compare a value with this one to see that nothing is held.
  static SecondFactorStepUpDTO nothingHeld() { return {}; }
  // The ids are plain strings with no redaction of their own, so the fixed text is what keeps them
  // out.
  std::string description() const { return "SecondFactorStepUpDTO(<redacted>)"; }
  std::string debugDescription() const { return description(); }
  bool operator==(const SecondFactorStepUpDTO&) const = default;
};

struct SecondFactorReleaseDTO {
  // Starting at unknown keeps a value that nobody filled in from reading as released.
  SecondFactorReleaseOutcomeDTO outcome = SecondFactorReleaseOutcomeDTO::unknown;
  std::optional<std::string> previousAccountId;
  bool sourceSessionLive = false;

  // Prints the outcome alone, for example "SecondFactorReleaseDTO(released)". The previous account
  // id and the session flag are left out, so do not expect them in a log.
  std::string description() const {
    return "SecondFactorReleaseDTO(" + std::string(rawValue(outcome)) + ")";
  }
  std::string debugDescription() const { return description(); }
  bool operator==(const SecondFactorReleaseDTO&) const = default;
};

// The second-factor types that an attempt is built from are declared along with it. The type of
// its completion member is not, because this header does not define it.
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorMethodDTO)
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorOriginDTO)
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorCodeDTO)
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorCredentialDTO)
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorRedactedText)
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorOutcomeDTO)
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorReleaseOutcomeDTO)
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorTotpSetupDTO)
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorKeyCeremonyDTO)
ORVANE_CONTRACT_DECLARE_JSON(SecondFactorAttemptDTO)

}  // namespace orvane::contract
