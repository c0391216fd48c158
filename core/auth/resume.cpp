/*
 * Encodes and decodes the JSON envelope behind a resume credential, and gathers the material it is
 * built from. After a sign-in, capture_resume_material takes the refresh token out of the token
 * reply, publish_resume_material stores the result in a shared cell, and encode_resume_credential
 * later joins such material with the profile's owner binding and writes the envelope. On the way
 * back, from_bytes checks only the size, and read_resume_envelope parses the bytes with a small
 * strict JSON reader. Writer and reader share one table of member names, whose order must match
 * the Field enumerators.
 */
#include "core/auth/resume.h"

#include <array>
#include <string_view>

#include "lib/utf8/utf8.h"

namespace orvane {
template <>
const ObjectKind& object_kind<auth::SsoResumeCredential>() {
  static const ObjectKind kind{"SsoResumeCredential"};
  return kind;
}
}  // namespace orvane

namespace orvane::auth {
namespace {

using C = OrvaneError::Case;

// ---- writer ----

void put(secret::Bytes& out, std::string_view text) {
  out.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Escapes only what JSON demands: the quote, the backslash and control characters. Bytes from 0x80
// up pass through as they are, so the text must already be UTF-8 for the reader to accept it
// again.
void put_string(secret::Bytes& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  put(out, "\"");
  for (char ch : text) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, take
    // them for control characters and index kHex below zero.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': put(out, "\\\""); break;
      case '\\': put(out, "\\\\"); break;
      case '\b': put(out, "\\b"); break;
      case '\f': put(out, "\\f"); break;
      case '\n': put(out, "\\n"); break;
      case '\r': put(out, "\\r"); break;
      case '\t': put(out, "\\t"); break;
      default:
        if (c < 0x20) {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
          put(out, {escaped, sizeof escaped});
        } else {
          put(out, {&ch, 1});
        }
    }
  }
  put(out, "\"");
}

// ---- reader ----

constexpr int kMaxDepth = 32;

// A forward-only cursor over borrowed bytes, which must outlive it. Methods return false on
// malformed input and may leave the position part way through a token, so a failed parse has to be
// given up, not resumed. The exception is eat, which consumes at most white space when the
// character differs, so another one can be tried.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : text_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() {
    skip_ws();
    return pos_ == text_.size();
  }
  bool eat(char c) {
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char peek() {
    skip_ws();
    // At the end of the input this yields a zero character, which skip_value passes on to number,
    // where it fails for want of a digit.
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  // A string into `out` (wiping), with escapes decoded and UTF-8 checked.
  bool string(secret::String& out) {
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    std::string buffer;
    bool ok = false;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        ok = true;
        break;
      }
      // A raw control character inside a string is invalid JSON; put_string writes these as
      // escapes.
      if (c < 0x20) break;
      if (c == '\\') {
        if (!escape(buffer)) break;
        continue;
      }
      // Takes a whole UTF-8 sequence at a time, so a string with a broken or truncated one is
      // refused.
      const std::size_t n = utf8_length(pos_);
      if (n == 0) break;
      buffer.append(text_.substr(pos_, n));
      pos_ += n;
    }
    // The output is assigned only once the closing quote was found; a failed read leaves it
    // unchanged.
    if (ok) out.assign(buffer);
    secret::wipe(buffer.data(), buffer.size());
    return ok;
  }
  bool string(std::string& out) {
    secret::String s;
    if (!string(s)) return false;
    out.assign(s.reveal());
    return true;
  }

  // An unsigned integer literal of at most 255.
  bool small_unsigned(std::uint8_t& out) {
    skip_ws();
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') return false;
    unsigned value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
      // Checked after each digit, so a long run of digits cannot overflow: for 256 the value goes
      // 2, 25, 256 and stops here.
      if (value > 255) return false;
      ++pos_;
    }
    const std::size_t digits = pos_ - start;
    // JSON allows no leading zeros: 0 and 10 pass, 01 does not. The next test also refuses 1.0 and
    // 1e0, although their value is whole.
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
      return false;
    out = static_cast<std::uint8_t>(value);
    return true;
  }

  // Any JSON value, discarded.
  bool skip_value(int depth) {
    // Bounds the recursion, so nested input cannot exhaust the stack. The envelope reader starts
    // at depth 1, so a value at depth 32 is still read and one at 33 is refused.
    if (depth > kMaxDepth) return false;
    const char c = peek();
    if (c == '"') {
      secret::String ignored;
      return string(ignored);
    }
    if (c == '{') {
      ++pos_;
      if (eat('}')) return true;
      do {
        secret::String key;
        if (!string(key) || !eat(':') || !skip_value(depth + 1)) return false;
      } while (eat(','));
      return eat('}');
    }
    if (c == '[') {
      ++pos_;
      if (eat(']')) return true;
      do {
        if (!skip_value(depth + 1)) return false;
      } while (eat(','));
      return eat(']');
    }
    for (std::string_view word : {"true", "false", "null"}) {
      // Only the prefix is compared. With truex the word is accepted here, and the leftover x
      // fails when the caller looks for a comma or a closing bracket.
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return true;
      }
    }
    return number();
  }

 private:
  // Checks the JSON number grammar without computing a value, so the size of the number does not
  // matter. It skips no white space itself, since peek has already done so.
  bool number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t int_start = pos_;
    const std::size_t n = digits();
    if (n == 0 || (n > 1 && text_[int_start] == '0')) return false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return false;
    }
    return pos_ > start;
  }

  // Returns the length of the sequence at this position, or 0 if it is invalid. For C3 A9, the
  // lead byte gives n = 2 and cp = 0x03; the second byte makes it (0x03 << 6) | 0x29 = 0xE9, which
  // is at least 0x80, so the result is 2.
  std::size_t utf8_length(std::size_t at) const {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    const unsigned char c = b(at);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return 0;
    }
    if (at + n > text_.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
      if ((b(at + i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(at + i) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by n. It refuses overlong forms: C0
    // 80 decodes to 0, below the 0x80 required for two bytes.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
  }

  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      out <<= 4;
      if (h >= '0' && h <= '9') out |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') out |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') out |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Entered with the position on the backslash and left just after the escape, so the loop in
  // string goes on with the next character.
  bool escape(std::string& out) {
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return false;
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, so one that comes first is
        // refused; a high one must be followed at once by an escaped low one.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low;
          if (text_.substr(pos_, 2) != "\\u") return false;
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The values index kNames and the seen array, and also give the order of the array form. A new
// member must be added in the same place in both lists and in the values of write_resume_envelope.
enum Field { kVersion, kAuthority, kClientId, kAudience, kTokenEndpoint, kIssuer, kOwner, kRefresh };
constexpr std::array<std::string_view, 8> kNames{"version",  "management_authority",
                                                 "client_id", "audience",
                                                 "token_endpoint", "issuer",
                                                 "owner_digest",   "refresh_token"};

bool read_field(Reader& reader, int field, SsoResumeEnvelope& out) {
  switch (field) {
    case kVersion: return reader.small_unsigned(out.version);
    case kAuthority: return reader.string(out.management_authority);
    case kClientId: return reader.string(out.client_id);
    case kAudience: return reader.string(out.audience);
    case kTokenEndpoint: return reader.string(out.token_endpoint);
    case kIssuer: return reader.string(out.issuer);
    case kOwner: return reader.string(out.owner_digest);
    default: return reader.string(out.refresh_token);
  }
}

}  // namespace

tl::expected<ObjectRef<SsoResumeCredential>, OrvaneError> SsoResumeCredential::from_bytes(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxResumeCredentialBytes)
    return tl::unexpected(OrvaneError(C::SsoResumeBindingMismatch));
  return make_object<SsoResumeCredential>(secret::Bytes(bytes));
}

secret::Bytes write_resume_envelope(const SsoResumeEnvelope& e) {
  secret::Bytes out;
  put(out, "{\"version\":");
  put(out, std::to_string(e.version));
  const std::array<std::string_view, 7> values{e.management_authority, e.client_id,
                                               e.audience,             e.token_endpoint,
                                               e.issuer,               e.owner_digest,
                                               e.refresh_token.reveal()};
  for (std::size_t i = 0; i < values.size(); ++i) {
    put(out, ",");
    // The version is already written and is not in values, so the names run one ahead: values[0]
    // belongs to kNames[1].
    put_string(out, kNames[i + 1]);
    put(out, ":");
    put_string(out, values[i]);
  }
  put(out, "}");
  return out;
}

std::optional<SsoResumeEnvelope> read_resume_envelope(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  SsoResumeEnvelope out;
  // The array form has no names, so position alone decides the field, and all eight values must be
  // there in Field order.
  if (reader.eat('[')) {
    for (int field = 0; field < static_cast<int>(kNames.size()); ++field) {
      if (field > 0 && !reader.eat(',')) return std::nullopt;
      if (!read_field(reader, field, out)) return std::nullopt;
    }
    if (!reader.eat(']') || !reader.at_end()) return std::nullopt;
    return out;
  }
  if (!reader.eat('{')) return std::nullopt;
  std::array<bool, 8> seen{};
  if (!reader.eat('}')) {
    do {
      std::string key;
      if (!reader.string(key) || !reader.eat(':')) return std::nullopt;
      int field = -1;
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == key) field = static_cast<int>(i);
      }
      // Unknown members are still parsed, so malformed content in them fails the whole envelope;
      // repeated unknown names are not detected.
      if (field < 0) {
        if (!reader.skip_value(1)) return std::nullopt;
        continue;
      }
      // A repeated member is refused even if both values are equal, so it never matters which one
      // would win.
      if (seen[static_cast<std::size_t>(field)]) return std::nullopt;
      seen[static_cast<std::size_t>(field)] = true;
      if (!read_field(reader, field, out)) return std::nullopt;
    } while (reader.eat(','));
    if (!reader.eat('}')) return std::nullopt;
  }
  if (!reader.at_end()) return std::nullopt;
  // Tests presence only, which also refuses an empty object. Empty strings pass here; the restore
  // decides which members may be empty.
  for (bool s : seen) {
    if (!s) return std::nullopt;
  }
  return out;
}

std::optional<SsoResumeMaterial> capture_resume_material(
    mgmt_client::auth::TokenInfo& token, const mgmt_client::auth::PkceProviderConfig* config,
    const std::string& authority, std::atomic<bool>& scope_switch,
    std::atomic<bool>& refresh_switch) {
  if (config == nullptr) {
    scope_switch.store(false);
    refresh_switch.store(false);
    return std::nullopt;
  }
  const bool scope = config->has_offline_access_scope();
  const bool refresh = !token.refresh_token.empty();
  // Both switches are stored before the issuer is looked at, so they can both be true although no
  // material results. They describe the scope and the token, not the outcome.
  scope_switch.store(scope);
  refresh_switch.store(refresh);
  if (!scope || !refresh) return std::nullopt;
  auto issuer = token.issuer();
  // Returning before the move leaves the refresh token with the caller's token.
  if (!issuer) return std::nullopt;
  SsoResumeMaterial material;
  material.management_authority = authority;
  material.client_id.assign(config->client_id.reveal());
  material.audience = config->audience;
  material.token_endpoint = config->token_endpoint;
  material.issuer = std::move(*issuer);
  material.refresh_token = std::move(token.refresh_token);
  // A moved-from value need not be empty, so it is cleared explicitly.
  token.refresh_token.clear();
  return material;
}

// An empty optional is a valid argument and removes earlier material from the cell.
tl::expected<void, OrvaneError> publish_resume_material(ResumeCell& cell,
                                                        std::optional<SsoResumeMaterial> material) {
  auto guard = try_lock(cell);
  if (!guard) return tl::unexpected(OrvaneError::Panic());
  **guard = std::move(material);
  return {};
}

tl::expected<ObjectRef<SsoResumeCredential>, OrvaneError> encode_resume_credential(
    const SsoResumeMaterial& material, const profile::OrvaneProfile* profile) {
  if (profile == nullptr) return tl::unexpected(OrvaneError(C::PrincipalUnavailable));
  auto binding = profile->read_owner_binding();
  if (!binding || !*binding) return tl::unexpected(OrvaneError(C::PrincipalUnavailable));
  // The owner digest is read from the profile only now, so the profile must still belong to the
  // server the material came from.
  if ((*binding)->management_authority != material.management_authority)
    return tl::unexpected(OrvaneError(C::SsoResumeBindingMismatch));
  SsoResumeEnvelope envelope;
  envelope.version = 1;
  envelope.management_authority = material.management_authority;
  envelope.client_id = material.client_id;
  envelope.audience = material.audience;
  envelope.token_endpoint = material.token_endpoint;
  envelope.issuer = material.issuer;
  envelope.owner_digest = (*binding)->owner_principal_digest;
  envelope.refresh_token = material.refresh_token;
  secret::Bytes bytes = write_resume_envelope(envelope);
  // The same limit as in from_bytes, which this path does not go through; a larger credential
  // could be issued but not read back.
  if (bytes.size() > kMaxResumeCredentialBytes)
    return tl::unexpected(OrvaneError(C::SsoResumeBindingMismatch));
  return make_object<SsoResumeCredential>(std::move(bytes));
}

}  // namespace orvane::auth
