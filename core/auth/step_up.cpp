/*
 * Turns second-factor input into checked values, and failed server calls into rejections that also
 * decide whether the session's pending hold survives. Input goes through strict UTF-8 decoding and
 * trimming, then becomes a one-time code, or a key answer whose JSON form is checked. On failure,
 * reject looks first at a typed refusal, then at transport and status errors, and ends by dropping
 * the hold or by confirming it is still there. Holds live in the shared session cell and are
 * matched by id, so an answer for a hold that is gone becomes a request to sign in again. The
 * closing debug functions print outcomes while leaving codes, credentials and option payloads out.
 */
#include "core/auth/step_up.h"

#include <array>
#include <limits>

#include "lib/log/log.h"

namespace orvane::step_up {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("Core"); }

using K = StepUpRejection::Kind;
using Refusal = mgmt_client::refusal::SecondFactorRefusal;

// Ceiling that seconds_rounded_up clamps to before narrowing its 64-bit count.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Decodes one UTF-8 sequence at `at`; none when malformed (overlong, surrogate, beyond U+10FFFF).
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads without a bounds check, so `at` must lie inside the text; both callers test that first.
  const unsigned char lead = byte(at);
  if (lead < 0x80) return std::make_pair(char32_t{lead}, std::size_t{1});
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this many bytes. C0 80 decodes to 0, which is below the two-byte
  // minimum of 0x80, so it is rejected as overlong.
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed; without this test the loop below would
  // read past the view.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is
    // 0xE9.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::make_pair(value, length);
}

// The Unicode White_Space property: 25 code points.
bool is_white_space(char32_t c) {
  // The set is wider than ASCII but leaves out zero-width characters such as U+200B, so those are
  // not trimmed and make a digit code fail.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Keeps the byte position beside the decoded value, so that trimming can work by character and
// still cut the original bytes exactly.
struct CodePoint {
  char32_t value;
  std::size_t at;
  std::size_t length;
};
// All or nothing: one malformed sequence discards the whole result. Empty text gives an empty
// list, not a failure.
std::optional<std::vector<CodePoint>> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode(text, at);
    if (!decoded) return std::nullopt;
    out.push_back({decoded->first, at, decoded->second});
    at += decoded->second;
  }
  return out;
}

// JSON allows just these four characters between tokens, far fewer than is_white_space accepts.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One JSON text, checked with an explicit stack of open containers.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : s_(text) {}

  // Each round starts right after a complete value, so what follows must close the innermost
  // container or be a comma with another value. For {"a":[1]} value_start pushes { and [ and reads
  // 1, then two rounds pop ] and }. A trailing comma fails, because the value or key demanded
  // after it is absent.
  bool run() {
    skip_space();
    if (!value_start()) return false;
    for (;;) {
      skip_space();
      // No open container means the top-level value is complete, whether it was a scalar or a
      // container just closed.
      if (open_.empty()) break;
      const char top = open_.back();
      if (at_end()) return false;
      const char c = s_[pos_++];
      if (c == (top == '[' ? ']' : '}')) {
        open_.pop_back();
        continue;
      }
      if (c != ',') return false;
      skip_space();
      if (top == '{' && !member_key()) return false;
      if (!value_start()) return false;
    }
    // Anything but space after the top-level value is an error, so {} {} is refused.
    return at_end();
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && json_space(s_[pos_])) ++pos_;
  }
  // `"key" :` followed by space.
  bool member_key() {
    // string() expects pos_ on the opening quote, which is why the quote is tested first.
    if (at_end() || s_[pos_] != '"' || !string()) return false;
    skip_space();
    if (at_end() || s_[pos_] != ':') return false;
    ++pos_;
    skip_space();
    return true;
  }
  // A scalar whole, or the opening of a container (whose first member, if any, is begun too);
  // leaves nested openings on the stack rather than recursing.
  bool value_start() {
    for (;;) {
      if (at_end()) return false;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        skip_space();
        const char close = c == '[' ? ']' : '}';
        // An empty container counts as a finished value and never reaches the stack, so the caller
        // sees it just like a scalar.
        if (!at_end() && s_[pos_] == close) {
          ++pos_;
          return true;
        }
        // Pushed before its first member is read. The loop then reads that member's value, and
        // run() later matches the closing bracket against this entry.
        open_.push_back(c);
        if (c == '{' && !member_key()) return false;
        continue;
      }
      if (c == '"') return string();
      if (c == '-' || digit(c)) return number();
      // No check of what follows the word is needed here: in "truex" the word matches, and run()
      // then fails on the x.
      return literal("true") || literal("false") || literal("null");
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Stops at the first character that cannot continue the number and leaves it to run(). For 01 it
  // consumes just the 0, and the leftover 1 is then neither a comma nor a closing bracket, so
  // leading zeros are refused.
  bool number() {
    if (s_[pos_] == '-') ++pos_;
    if (at_end()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digit(s_[pos_])) {
      while (!at_end() && digit(s_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (!at_end() && s_[pos_] == '.') {
      ++pos_;
      if (at_end() || !digit(s_[pos_])) return false;
      while (!at_end() && digit(s_[pos_])) ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (at_end() || !digit(s_[pos_])) return false;
      while (!at_end() && digit(s_[pos_])) ++pos_;
    }
    return true;
  }
  // Escapes are checked for form only: a lone surrogate escape is still a JSON string.
  bool string() {
    // Steps over the opening quote, which the caller has already seen.
    ++pos_;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters must be escaped inside a JSON string, so a literal newline fails
      // here.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        const char e = s_[pos_];
        if (e == 'u') {
          // pos_ is on the u, so its fourth hex digit is at pos_ + 4 and that index has to exist.
          if (pos_ + 4 >= s_.size()) return false;
          for (std::size_t i = 1; i <= 4; ++i)
            if (!hex(s_[pos_ + i])) return false;
          // Skips the u and its four digits.
          pos_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          ++pos_;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      // Bytes from 0x80 up must form valid UTF-8, and the whole sequence is skipped at once so
      // that no continuation byte is examined as a character of its own.
      auto decoded = decode(s_, pos_);
      if (!decoded) return false;
      pos_ += decoded->second;
    }
    return false;
  }

  std::string_view s_;
  // Index of the next unread byte. Reads of s_ are preceded by an end check, made either in the
  // same method or by its caller.
  std::size_t pos_ = 0;
  // The opening brackets still waiting for their close, innermost last. Nesting depth uses this
  // vector instead of the call stack, so deep input cannot exhaust the latter.
  std::vector<char> open_;
};

bool hold_present(SessionCell& session, std::uint64_t hold_id) {
  return hold_view(session, hold_id).has_value();
}

// A rejection that invites another try makes sense only while the hold exists. The hold can vanish
// while the server call is under way, so it is looked up again here and NotPending replaces the
// wanted answer if it is gone.
StepUpRejection if_present(SessionCell& session, std::uint64_t hold_id, StepUpRejection wanted) {
  if (hold_present(session, hold_id)) return wanted;
  return StepUpRejection::sign_in_again(SignInAgainReason::NotPending);
}

// Ends the attempt: the id goes along with the drop, and the caller is told to sign in again
// whether or not a hold was still there.
StepUpRejection dropped(SessionCell& session, std::uint64_t hold_id, SignInAgainReason reason) {
  drop_if_current(session, hold_id);
  return StepUpRejection::sign_in_again(reason);
}

// The calls whose throttling is recorded on the hold by throttle(). SendVerificationEmail can be
// throttled too, but accepts() adds it separately because reject() handles it without touching the
// hold.
bool code_budget(Call call) {
  return call == Call::Prove || call == Call::SendCode || call == Call::Confirm ||
         call == Call::Challenge;
}

// Which calls expect a refusal at all; any other pairing is an unexpected refusal.
bool accepts(Call call, Refusal::Kind kind) {
  switch (kind) {
    case Refusal::Kind::CodeInvalid:
    case Refusal::Kind::KeyRejected:
      return call == Call::Prove || call == Call::Confirm;
    case Refusal::Kind::Throttled:
      return code_budget(call) || call == Call::SendVerificationEmail;
    case Refusal::Kind::SessionInvalid:
      return true;
    case Refusal::Kind::MethodUnavailable:
      // Leaves Prove, SendCode, Start, Confirm and Challenge, the calls that act on a particular
      // method.
      return call != Call::List && call != Call::SendVerificationEmail;
    case Refusal::Kind::AlreadySetUp:
    case Refusal::Kind::EmailNotVerified:
    case Refusal::Kind::LimitReached:
      return call == Call::Start;
    case Refusal::Kind::EmailAlreadyVerified:
      return call == Call::SendVerificationEmail;
  }
  // Reached for a kind outside the listed enumerators, which is thereby treated as unexpected.
  return false;
}

std::optional<std::chrono::nanoseconds> delay_of(const Refusal& refusal) {
  if (!refusal.retry_after) return std::nullopt;
  // Seconds beyond what a duration holds saturate; such a wait outlasts any hold.
  constexpr std::uint64_t kMaxSeconds = 9'000'000'000ULL;
  // A signed 64-bit nanosecond count ends near 9.22e18, so 9e9 seconds still fits with room for
  // the added nanos. Without the clamp the conversion to nanoseconds could overflow.
  const std::uint64_t s = std::min(refusal.retry_after->seconds, kMaxSeconds);
  return std::chrono::seconds(s) + std::chrono::nanoseconds(refusal.retry_after->nanos);
}

// Picks the name by the variant's index, so each table passed in must list its names in the order
// of the variant's alternatives. Reordering the alternatives alone would print wrong labels
// without a compile error.
template <typename Variant, std::size_t N>
std::string_view variant_label(const Variant& value, const std::array<std::string_view, N>& names) {
  return names[value.index()];
}

std::string methods_text(const std::vector<SecondFactorMethod>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += variant_name(list[i]);
  }
  return out + "]";
}

// Prints 30 as Some(30) and an absent value as None, which keeps an unknown wait distinct from a
// wait of zero.
std::string seconds_text(const std::optional<std::uint32_t>& seconds) {
  return seconds ? "Some(" + std::to_string(*seconds) + ")" : "None";
}

}  // namespace

// The enum value is the array index, so this table has to follow the declaration order of Call.
std::string_view name(Call call) {
  static constexpr std::array<std::string_view, 7> kNames{
      "Prove", "SendCode", "List", "Start", "Confirm", "SendVerificationEmail", "Challenge"};
  return kNames[static_cast<std::size_t>(call)];
}

// Indexed by kind, so the names must stay in the enum's order. Details are added only for the two
// kinds that carry them.
std::string StepUpRejection::debug() const {
  static constexpr std::array<std::string_view, 11> kNames{
      "Throttled",         "CodeInvalid",  "KeyRejected",          "MethodUnavailable",
      "AlreadySetUp",      "EmailNotVerified", "EmailAlreadyVerified", "LimitReached",
      "Unsupported",       "Unavailable",  "SignInAgain"};
  std::string out(kNames[static_cast<std::size_t>(kind)]);
  if (kind == Kind::Throttled) out += " { retry_after_seconds: " + seconds_text(retry_after_seconds) + " }";
  if (kind == Kind::SignInAgain) out += " { reason: " + std::string(variant_name(reason)) + " }";
  return out;
}

// Returns a view into the caller's text, which must outlive it. Malformed UTF-8 gives none, while
// text of nothing but white space gives an empty view, so callers test for both.
std::optional<std::string_view> trim_white_space(std::string_view text) {
  auto points = code_points(text);
  if (!points) return std::nullopt;
  std::size_t first = 0;
  std::size_t last = points->size();
  while (first < last && is_white_space((*points)[first].value)) ++first;
  while (last > first && is_white_space((*points)[last - 1].value)) --last;
  if (first == last) return text.substr(0, 0);
  const std::size_t begin = (*points)[first].at;
  // Adds the byte length of the last kept character. For C2 A0 31 32 20 the kept range runs from
  // byte 2 to byte 4, giving "12" without the two-byte no-break space or the final space.
  const std::size_t end = (*points)[last - 1].at + (*points)[last - 1].length;
  return text.substr(begin, end - begin);
}

// Gives back the form to be sent, or none. A key answer passes through unchanged, an emailed code
// is trimmed, and any other method is reduced to its digits.
std::optional<secret::String> checked_code(SecondFactorMethod method, secret::String code) {
  if (method == SecondFactorMethod::SecurityKey) {
    if (is_key_answer(code.reveal())) return code;
    return std::nullopt;
  }
  auto trimmed = trim_white_space(code.reveal());
  // The limit counts bytes after trimming, not characters, so surrounding space does not use it
  // up.
  if (!trimmed || trimmed->empty() || trimmed->size() > kMaxCodeBytes) return std::nullopt;
  auto points = code_points(*trimmed);
  if (!points) return std::nullopt;
  for (const auto& p : *points) {
    // Refuses control characters inside the code. Tab and U+0085 are also white space: at the ends
    // they have been trimmed by now, but between digits they fail here instead of being skipped
    // below.
    if (p.value < 0x20 || (p.value >= 0x7F && p.value <= 0x9F)) return std::nullopt;
  }
  if (method == SecondFactorMethod::OtpEmail) return secret::String(*trimmed);
  secret::String digits;
  std::string kept;
  for (const auto& p : *points) {
    // Lets grouped digits through, so "123 456" is kept as 123456.
    if (is_white_space(p.value)) continue;
    // The length test must come before the cast: U+0130 narrowed to a char would be 0x30 and pass
    // as the digit 0.
    if (p.length != 1 || !digit(static_cast<char>(p.value))) {
      // kept is an ordinary string holding part of a secret, so it is wiped on this exit as well
      // as on the normal one.
      secret::wipe(kept.data(), kept.size());
      return std::nullopt;
    }
    kept.push_back(static_cast<char>(p.value));
  }
  std::optional<secret::String> out;
  // Any other digit count leaves the result empty. The copy has to be made before kept is wiped.
  if (kept.size() == kTotpDigits) out = secret::String(kept);
  secret::wipe(kept.data(), kept.size());
  return out;
}

// Bounds the size before any decoding or parsing, then requires a JSON object rather than some
// other JSON value.
bool is_key_answer(std::string_view text) {
  if (text.size() > kMaxKeyAnswerBytes) return false;
  auto trimmed = trim_white_space(text);
  if (!trimmed || trimmed->empty() || trimmed->front() != '{') return false;
  // Checks the untrimmed text, since that is what gets passed on. A leading no-break space
  // therefore survives the trim above but fails here, as it is not JSON space.
  return JsonChecker(text).run();
}

// Takes the confirmation by value so it can wipe its own plain-string copies of the secrets.
// Success fills either totp_code or registration, depending on which alternative came in.
tl::expected<Confirmation, Confirmation::Refusal> Confirmation::checked(
    SecondFactorConfirmation confirmation) {
  if (auto* totp = std::get_if<SecondFactorConfirmation::Totp>(&confirmation.value)) {
    secret::String code(totp->code);
    // Wiped once the secret copy exists and before the check, so a refused code is cleared as
    // well.
    secret::wipe(totp->code.data(), totp->code.size());
    auto checked = checked_code(SecondFactorMethod::Totp, std::move(code));
    if (!checked) return tl::unexpected(Refusal::CodeInvalid);
    Confirmation out;
    out.totp_code = std::move(*checked);
    return out;
  }
  auto& key = std::get<SecondFactorConfirmation::SecurityKey>(confirmation.value);
  login::SecurityKeyRegistration registration;
  registration.registration_id = secret::String(key.registration_id);
  registration.credential = secret::String(key.credential_json);
  // A missing name becomes an empty one, which passes the length check below.
  registration.key_name = secret::String(key.name.value_or(std::string()));
  registration.transports = std::move(key.transports);
  secret::wipe(key.credential_json.data(), key.credential_json.size());
  const auto id = registration.registration_id.reveal();
  if (id.empty() || id.size() > kMaxRegistrationIdBytes ||
      !is_key_answer(registration.credential.reveal())) {
    return tl::unexpected(Refusal::KeyRejected);
  }
  // Trimming serves only to measure the name; the registration keeps it as given. A name that is
  // not valid UTF-8 is refused with the same result as one that is too long.
  auto name = trim_white_space(registration.key_name.reveal());
  if (!name || name->size() > kMaxKeyNameBytes) return tl::unexpected(Refusal::KeyNameTooLong);
  Confirmation out;
  out.registration = std::move(registration);
  return out;
}

// Numbers outside 1 to kVariantCountSecondFactorMethod, such as 0, are skipped instead of being
// cast to an enum value with no meaning. Order and duplicates are kept.
std::vector<SecondFactorMethod> methods(const std::vector<login::SecondFactorMethod>& numbers) {
  std::vector<SecondFactorMethod> out;
  for (const auto n : numbers) {
    const auto value = static_cast<std::int32_t>(n);
    if (value < 1 || value > kVariantCountSecondFactorMethod) continue;
    out.push_back(static_cast<SecondFactorMethod>(value));
  }
  return out;
}

// Rounds up so that a caller waiting the reported time never returns early: 1.2 s gives 2, and
// exactly 1 s gives 1. Zero and negative durations give 0, and large ones stop at the 32-bit
// maximum.
std::uint32_t seconds_rounded_up(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return 0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  std::uint64_t seconds = static_cast<std::uint64_t>(whole.count());
  if (duration - whole > std::chrono::nanoseconds::zero()) ++seconds;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, kMaxU32));
}

// With no hold_id any pending hold matches; with one, a hold under another id counts as absent.
std::optional<StepUpView> hold_view(SessionCell& session, std::optional<std::uint64_t> hold_id) {
  auto view = with_session(session, [](auth::TenantSessionState& state) {
    return state.step_up_status(state.now());
  });
  // Two layers can be empty: the result of with_session itself and the status the state returned
  // inside it.
  if (!view || !*view) return std::nullopt;
  if (hold_id && (*view)->id != *hold_id) return std::nullopt;
  return **view;
}

void drop_if_current(SessionCell& session, std::uint64_t hold_id) {
  with_session(session, [&](auth::TenantSessionState& state) {
    return state.drop_step_up_if_current(hold_id);
  });
}

// Records the server's wait on the hold if the hold will outlive it, and otherwise drops the hold.
// Either way the caller gets Throttled with the wait; a later lookup of a dropped hold then yields
// NotPending.
StepUpRejection throttle(SessionCell& session, std::uint64_t hold_id,
                         std::optional<std::chrono::nanoseconds> delay) {
  auto view = hold_view(session, hold_id);
  if (!view) return StepUpRejection::sign_in_again(SignInAgainReason::NotPending);
  // With no known wait there is no deadline to record, so the hold stays unchanged.
  if (!delay) return StepUpRejection::throttled(std::nullopt);
  const std::uint32_t reported = seconds_rounded_up(*delay);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*delay).count();
  // Compares whole seconds rounded down, while the reported figure is rounded up. With 30 seconds
  // remaining, a wait of 29.5 s keeps the hold and reports 30, while a wait of 30 s drops it.
  if (static_cast<std::uint64_t>(whole) < view->remaining_seconds) {
    with_session(session, [&](auth::TenantSessionState& state) {
      auto* hold = state.current_hold_mut(hold_id);
      // This is a separate session access from the lookup above, so the hold may have gone in
      // between and is checked again.
      if (hold == nullptr) return false;
      const auto now = state.now();
      // Stores the deadline on both the wall and the steady clock, taken from a single now()
      // reading so that the two describe the same moment.
      hold->throttle = std::make_pair(
          now.wall + std::chrono::duration_cast<async::WallTime::duration>(*delay),
          now.mono + std::chrono::duration_cast<async::SteadyTime::duration>(*delay));
      return true;
    });
  } else {
    drop_if_current(session, hold_id);
  }
  return StepUpRejection::throttled(reported);
}

// The order matters: a typed refusal is more specific than the status that carried it, so it is
// settled first. Then come unreachable servers, which keep the hold, and unimplemented calls. What
// remains is a server fault, which drops it.
StepUpRejection reject(SessionCell& session, std::uint64_t hold_id, const ClientError& error,
                       Call call) {
  const auto call_name = name(call);
  // One logger for the whole function: a temporary per case inside the switch below trips
  // clang's use-after-scope check when a case jumps past an earlier case's temporaries.
  const auto logger = log();
  if (auto refusal = error.second_factor_refusal()) {
    const std::string_view text = refusal->text();
    // Filters out pairings that make no sense, such as CodeInvalid for List, so the switch below
    // may assume that the refusal fits the call.
    if (!accepts(call, refusal->kind)) {
      logger->warn("step-up: unexpected refusal call={} refusal={}", call_name, text);
      return dropped(session, hold_id, SignInAgainReason::ServerFault);
    }
    switch (refusal->kind) {
      case Refusal::Kind::CodeInvalid:
        logger->info("step-up: code not accepted call={}", call_name);
        return if_present(session, hold_id, StepUpRejection::of(K::CodeInvalid));
      case Refusal::Kind::KeyRejected:
        logger->info("step-up: security key answer not accepted call={}", call_name);
        return if_present(session, hold_id, StepUpRejection::of(K::KeyRejected));
      case Refusal::Kind::Throttled: {
        const auto delay = delay_of(*refusal);
        logger->info("step-up: second factor attempts throttled call={} wait_known={}", call_name,
                      delay.has_value());
        // Throttled email sending is reported but not stored on the hold, so it does not hold back
        // attempts to prove a code.
        if (call == Call::SendVerificationEmail) {
          std::optional<std::uint32_t> seconds;
          if (delay) seconds = seconds_rounded_up(*delay);
          return if_present(session, hold_id, StepUpRejection::throttled(seconds));
        }
        return throttle(session, hold_id, delay);
      }
      case Refusal::Kind::SessionInvalid:
        logger->info("step-up: sign-in no longer accepted for a second factor call={}", call_name);
        return dropped(session, hold_id, SignInAgainReason::SessionInvalid);
      case Refusal::Kind::MethodUnavailable:
        logger->info("step-up: method unavailable call={}", call_name);
        return if_present(session, hold_id, StepUpRejection::of(K::MethodUnavailable));
      case Refusal::Kind::AlreadySetUp:
      case Refusal::Kind::EmailNotVerified:
      case Refusal::Kind::LimitReached:
      case Refusal::Kind::EmailAlreadyVerified: {
        logger->info("step-up: second factor setup refused call={} refusal={}", call_name, text);
        const K kind = refusal->kind == Refusal::Kind::AlreadySetUp      ? K::AlreadySetUp
                       : refusal->kind == Refusal::Kind::EmailNotVerified ? K::EmailNotVerified
                       : refusal->kind == Refusal::Kind::LimitReached     ? K::LimitReached
                                                                          : K::EmailAlreadyVerified;
        // Setup refusals leave the hold in place, so the sign-in can go on.
        return if_present(session, hold_id, StepUpRejection::of(kind));
      }
    }
  }
  using Kind = ClientError::Kind;
  const auto* status = error.status();
  const bool unreachable =
      error.kind() == Kind::Transport || error.kind() == Kind::Timeout ||
      (error.kind() == Kind::Rpc && status != nullptr &&
       (status->code == rpc::StatusCode::DeadlineExceeded ||
        status->code == rpc::StatusCode::Unavailable));
  if (unreachable) {
    logger->info("step-up: server unavailable call={}", call_name);
    return if_present(session, hold_id, StepUpRejection::of(K::Unavailable));
  }
  if (error.kind() == Kind::Rpc && status != nullptr &&
      status->code == rpc::StatusCode::Unimplemented) {
    // Without Prove or SendCode the sign-in cannot be completed, so the hold is dropped. For the
    // other calls just that feature is missing, and the hold stays.
    if (call == Call::Prove || call == Call::SendCode) {
      logger->warn("step-up: server does not offer the second-factor calls");
      return dropped(session, hold_id, SignInAgainReason::Unsupported);
    }
    logger->info("step-up: server cannot set second factors up call={}", call_name);
    return if_present(session, hold_id, StepUpRejection::of(K::Unsupported));
  }
  // Logs the redacted form of the error, not its full text.
  logger->warn("step-up: unexpected answer call={} error={}", call_name, error.redacted());
  return dropped(session, hold_id, SignInAgainReason::ServerFault);
}

// ---- text forms ----

std::string debug(const PendingSecondFactor& value) {
  return "PendingSecondFactor { origin: " + std::string(variant_name(value.origin)) +
         ", account_id_present: " + (value.account_id ? "true" : "false") +
         ", remaining_seconds: " + std::to_string(value.remaining_seconds) +
         ", proved: " + (value.proved ? "true" : "false") + " }";
}

// The code and the credential are replaced by a fixed marker, and the key's name is reduced to
// whether one was given.
std::string debug(const SecondFactorConfirmation& value) {
  if (std::holds_alternative<SecondFactorConfirmation::Totp>(value.value))
    return "Totp { code: \"[redacted]\" }";
  const auto& key = std::get<SecondFactorConfirmation::SecurityKey>(value.value);
  return "SecurityKey { credential_json: \"[redacted]\", name_present: " +
         std::string(key.name ? "true" : "false") +
         ", transports: " + std::to_string(key.transports.size()) + " }";
}

namespace {
// Finds out at compile time which known field the active alternative has and prints it after the
// label; alternatives with none of them print the label alone. A new payload field stays invisible
// here until a branch is added for it.
template <typename Outcome>
std::string common_form(const Outcome& value, std::string_view label) {
  std::string out(label);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (requires { v.retry_after_seconds; })
          out += " { retry_after_seconds: " + seconds_text(v.retry_after_seconds) + " }";
        else if constexpr (requires { v.reason; })
          out += " { reason: " + std::string(variant_name(v.reason)) + " }";
        else if constexpr (requires { v.factors; })
          out += " { factors: " + methods_text(v.factors) + " }";
        else if constexpr (std::is_same_v<V, V>)
          (void)v;
      },
      value.value);
  return out;
}
}  // namespace

std::string debug(const SecondFactorOutcome& value) {
  static constexpr std::array<std::string_view, 7> kNames{
      "Registered", "Proved", "CodeInvalid", "Throttled", "MethodUnavailable", "Unavailable",
      "SignInAgain"};
  // Handled before common_form, which does not know the outcome field and would print the bare
  // label.
  if (const auto* r = std::get_if<SecondFactorOutcome::Registered>(&value.value))
    return "Registered { outcome: " + std::string(auth::variant_name(r->outcome)) + " }";
  return common_form(value, variant_label(value.value, kNames));
}

std::string debug(const SecondFactorCodeOutcome& value) {
  static constexpr std::array<std::string_view, 5> kNames{"Sent", "Throttled", "MethodUnavailable",
                                                          "Unavailable", "SignInAgain"};
  if (const auto* s = std::get_if<SecondFactorCodeOutcome::Sent>(&value.value))
    return "Sent { code_length: " + seconds_text(s->code_length) + " }";
  return common_form(value, variant_label(value.value, kNames));
}

std::string debug(const SecondFactorListOutcome& value) {
  static constexpr std::array<std::string_view, 4> kNames{"Listed", "Unsupported", "Unavailable",
                                                          "SignInAgain"};
  if (const auto* l = std::get_if<SecondFactorListOutcome::Listed>(&value.value))
    return "Listed { factors: " + methods_text(l->factors) +
           ", allowed_methods: " + methods_text(l->allowed_methods) + " }";
  return common_form(value, variant_label(value.value, kNames));
}

// The TOTP setup is redacted and the creation options appear only as a byte count, so neither
// payload reaches a log through this text.
std::string debug(const SecondFactorEnrolmentOutcome& value) {
  static constexpr std::array<std::string_view, 10> kNames{
      "Totp",           "SecurityKey",       "EmailArmed",  "AlreadySetUp", "EmailNotVerified",
      "LimitReached",   "MethodUnavailable", "Unsupported", "Unavailable",  "SignInAgain"};
  if (std::holds_alternative<SecondFactorEnrolmentOutcome::Totp>(value.value))
    return "Totp { setup: TotpSetup([redacted]) }";
  if (const auto* k = std::get_if<SecondFactorEnrolmentOutcome::SecurityKey>(&value.value))
    return "SecurityKey { creation_options_bytes: " + std::to_string(k->creation_options_json.size()) +
           ", relying_party_id: \"" + k->relying_party_id + "\" }";
  return common_form(value, variant_label(value.value, kNames));
}

// Has no special case, so a payload shows up only if common_form recognises its field.
std::string debug(const SecondFactorConfirmOutcome& value) {
  static constexpr std::array<std::string_view, 9> kNames{
      "Confirmed", "CodeInvalid", "KeyRejected",  "KeyNameTooLong", "Throttled",
      "MethodUnavailable", "Unsupported", "Unavailable", "SignInAgain"};
  return common_form(value, variant_label(value.value, kNames));
}

std::string debug(const SecurityKeyChallengeOutcome& value) {
  static constexpr std::array<std::string_view, 6> kNames{
      "Challenged", "Throttled", "MethodUnavailable", "Unsupported", "Unavailable", "SignInAgain"};
  if (const auto* c = std::get_if<SecurityKeyChallengeOutcome::Challenged>(&value.value))
    return "Challenged { request_options_bytes: " + std::to_string(c->request_options_json.size()) +
           ", relying_party_id: \"" + c->relying_party_id + "\" }";
  return common_form(value, variant_label(value.value, kNames));
}

// Tells whether an address came back without printing it.
std::string debug(const VerificationEmailOutcome& value) {
  static constexpr std::array<std::string_view, 6> kNames{
      "Sent", "EmailAlreadyVerified", "Throttled", "Unsupported", "Unavailable", "SignInAgain"};
  if (const auto* s = std::get_if<VerificationEmailOutcome::Sent>(&value.value))
    return std::string("Sent { email_present: ") + (s->email ? "true" : "false") + " }";
  return common_form(value, variant_label(value.value, kNames));
}

}  // namespace orvane::step_up
