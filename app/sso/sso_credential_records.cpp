/*
 * Converts the sign-in store's data to and from JSON and supplies its error texts, audit names,
 * UUIDs and digests. The envelope holding the credential goes through a hand-written writer and a
 * strict reader that work on secret buffers, with the reader refusing missing or repeated known
 * keys. The smaller coordination records hold no credential, just a digest at most, and go through
 * the JSON library. Decoding failures in both paths come back as corruptCredential, and the
 * decoders check shape and type while leaving the meaning of the version number to others.
 */
#include "app/sso/sso_credential_records.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lib/secret/encoding.h"
#include "lib/utf8/utf8.h"

namespace orvane::app {

using Kind = SsoStoreError::Kind;

std::string SsoStoreError::errorDescription() const {
  switch (kind) {
    case Kind::unexpectedStatus:
      return "Secure sign-in storage failed (status " + std::to_string(status) + ").";
    case Kind::invalidConfiguration:
      return "Secure sign-in storage is not configured.";
    case Kind::temporarilyUnavailable:
      return "Secure sign-in storage is temporarily unavailable.";
    case Kind::missingEntitlement:
      return "Secure sign-in storage entitlement is missing.";
    case Kind::corruptCredential:
      return "The saved sign-in credential is invalid.";
    case Kind::unsupportedCredentialVersion:
      return "The saved sign-in credential version is unsupported.";
    case Kind::installationMismatch:
      return "The saved sign-in credential belongs to another installation.";
    case Kind::staleAuthorizationEpoch:
      return "The sign-in operation was superseded.";
    case Kind::credentialChanged:
      return "The saved sign-in credential changed.";
    case Kind::credentialInFlight:
      return "The saved sign-in credential has an unresolved refresh.";
    case Kind::credentialQuarantined:
      return "The saved sign-in credential needs interactive sign-in.";
    case Kind::deletionPending:
      return "Secure sign-out deletion is pending.";
    case Kind::reservationSuperseded:
      return "Another sign-in attempt superseded this one.";
    case Kind::loggedOut:
      return "Sign-out completed while the operation was in progress.";
  }
  // Reached when kind holds a value outside the enumeration. With no default label, a compiler can
  // warn when a new kind lacks a text.
  return {};
}

namespace {
// Indexed by the event's numeric value, so the order has to follow the enumeration. Too many
// strings fail to compile, but too few leave empty names at the end.
constexpr std::array<std::string_view, kSsoAuditEventCount> kAuditRaw = {
    "core-clear-fence-corrupt-cleared",
    "read-missing",
    "read-available",
    "read-deletion-pending",
    "read-stale-epoch-deleted",
    "read-stale-epoch-deletion-pending",
    "read-stale-epoch-credential-changed",
    "read-installation-mismatch-deleted",
    "read-installation-mismatch-deletion-pending",
    "read-installation-mismatch-credential-changed",
    "read-in-flight",
    "read-quarantined",
    "save-committed",
    "refresh-marked-in-flight",
    "refresh-marked-available",
    "refresh-marked-quarantined",
    "replacement-committed",
    "reservation-committed",
    "reservation-released",
    "reservation-superseded",
    "credential-invalidated",
    "migrated-v2-quarantined",
    "logout-epoch-committed-no-credential",
    "logout-credential-deleted",
    "logout-credential-not-owned",
    "logout-credential-deletion-pending",
    "retry-credential-deleted",
    "retry-credential-not-owned",
    "core-clear-pending-set",
    "core-clear-consumed",
    "core-clear-not-owned",
    "installation-first-run-keychain-cleared",
    "backup-exclusion-unverified",
};
}  // namespace

// A value outside the table makes at() throw instead of reading past the array.
std::string_view rawValue(SsoAuditEvent event) { return kAuditRaw.at(static_cast<int>(event)); }

std::optional<SsoAuditEvent> ssoAuditEventFromRaw(std::string_view raw) {
  for (int i = 0; i < kSsoAuditEventCount; ++i) {
    if (kAuditRaw[i] == raw) return static_cast<SsoAuditEvent>(i);
  }
  return std::nullopt;
}

std::string_view rawValue(StoredEnvelope::State state) {
  switch (state) {
    case StoredEnvelope::State::available:
      return "available";
    case StoredEnvelope::State::inFlight:
      return "inFlight";
    case StoredEnvelope::State::quarantined:
      return "quarantined";
  }
  return {};
}

// Decodes each sequence to its code point and then checks the value. For C3 A9, the lead gives n =
// 1 and cp = 3, and the continuation byte makes it (3 << 6) | 0x29 = 0xE9, which is accepted.
// Empty text is valid.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point allowed for n continuation bytes, which refuses overlong forms: C0 AF
    // decodes to 0x2F, below the 0x80 minimum for n = 1. The next test also refuses surrogates and
    // values past 0x10FFFF.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string randomUUIDText() {
  std::array<unsigned char, 16> b{};
  // A failed random source throws, since carrying on would return the same identifier from the
  // zeroed array each time.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  // These two lines set the version 4 and variant bits of a random UUID, leaving 122 random bits.
  // The third group then starts with 4 and the fourth with 8, 9, A or B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 32 digits and 4 dashes fill
    // the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// Returns the 32 raw digest bytes, not hex, so the result can contain zero bytes and is not
// printable text.
std::string sha256(std::span<const std::uint8_t> bytes) {
  std::string digest(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &len, EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

// ---- The envelope's own JSON writer and strict reader ----

namespace {

void put(secret::Bytes& out, std::string_view text) {
  out.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

template <typename Int>
void putNumber(secret::Bytes& out, Int value) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // fits and its error code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  put(out, {buf, static_cast<std::size_t>(end - buf)});
}

// Bytes of 0x80 and above are copied unchanged, so the text has to be valid UTF-8 already;
// otherwise Reader::string refuses the envelope when it is read back.
void putString(secret::Bytes& out, std::string_view text) {
  put(out, "\"");
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        put(out, "\\\"");
        break;
      case '\\':
        put(out, "\\\\");
        break;
      case '\n':
        put(out, "\\n");
        break;
      case '\r':
        put(out, "\\r");
        break;
      case '\t':
        put(out, "\\t");
        break;
      case '\b':
        put(out, "\\b");
        break;
      case '\f':
        put(out, "\\f");
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          put(out, {esc, sizeof esc});
        } else {
          out.append({&c, 1});
        }
    }
  }
  put(out, "\"");
}

// Bounds the recursion of skipValue, so deeply nested unknown values fail instead of exhausting
// the stack.
constexpr int kMaxDepth = 32;
// Counts encoded bytes, not credential bytes: a credential byte of 255 takes four characters in
// the array, comma included.
constexpr std::size_t kMaxEnvelope = 256 * 1024;

// The sign is kept apart from an unsigned magnitude so that the full range of both 64-bit types
// fits. Once overflow is set, the magnitude is meaningless.
struct Number {
  bool integer = false;
  bool negative = false;
  bool overflow = false;
  std::uint64_t magnitude = 0;
};

// Cursor over bytes it does not own, so the input must outlive it. A method that returns false may
// have moved the position, so callers give up on the whole document instead of trying another
// reading.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool atEnd() {
    ws();
    return pos_ == in_.size();
  }
  // Returns -1 at the end of input, which cannot be confused with a byte value of 0 to 255.
  int peek() {
    ws();
    return pos_ < in_.size() ? in_[pos_] : -1;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Unescapes into out and succeeds at the closing quote. Running out of input first is a failure,
  // as is a raw control character.
  bool string(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    while (pos_ < in_.size()) {
      auto c = in_[pos_++];
      // The check runs on the unescaped text as a whole, so raw bytes that are not UTF-8 are
      // refused here.
      if (c == '"') return isValidUtf8(out);
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= in_.size()) return false;
      switch (in_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          utf8::append(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Accepts the full JSON number form and records what it saw. Fractions and overflow are flagged,
  // not refused, so skipValue can pass over numbers that the typed readers reject.
  bool number(Number& n) {
    ws();
    n = {};
    n.integer = true;
    if (pos_ < in_.size() && in_[pos_] == '-') n.negative = true, ++pos_;
    if (pos_ >= in_.size() || !digit(in_[pos_])) return false;
    // A leading zero ends the integer part. In 01 the 1 is left unread, and the caller then fails
    // on it because it expects a comma or a closing bracket.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < in_.size() && digit(in_[pos_])) {
        auto d = static_cast<std::uint64_t>(in_[pos_++] - '0');
        // Tests before multiplying. With magnitude 1844674407370955161, a next digit of 5 still
        // fits and gives the 64-bit maximum, while 6 sets overflow.
        if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) n.overflow = true;
        n.magnitude = n.magnitude * 10 + d;
      }
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      // A fraction or exponent clears the flag even when the value is whole, so 1.0 and 1e0 do not
      // count as integers.
      n.integer = false;
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      n.integer = false;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // Checks the syntax of a value nobody asked for and moves past it, going one level deeper for
  // each nested object or array.
  bool skipValue(int depth = 0) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"': {
        std::string ignored;
        return string(ignored);
      }
      case '{':
        return object([&](const std::string&) { return skipValue(depth + 1); });
      case '[':
        return array([&] { return skipValue(depth + 1); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      // The end of input and stray characters arrive here too, and number refuses them for lack of
      // a digit.
      default: {
        Number n;
        return number(n);
      }
    }
  }

  template <typename OnMember>
  bool object(OnMember onMember) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    std::string key;
    // The callback has to consume the member's value, or the next comma is not found. A key is
    // required after each comma, so a trailing comma fails.
    do {
      if (!string(key) || !eat(':') || !onMember(key)) return false;
    } while (eat(','));
    return eat('}');
  }

  template <typename OnElement>
  bool array(OnElement onElement) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!onElement()) return false;
    } while (eat(','));
    return eat(']');
  }

 private:
  static bool digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
  bool digits() {
    auto start = pos_;
    while (pos_ < in_.size() && digit(in_[pos_])) ++pos_;
    return pos_ > start;
  }
  bool literal(std::string_view word) {
    ws();
    // The position does not pass the end of the input, so this subtraction cannot wrap around.
    if (in_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (in_[pos_ + i] != static_cast<std::uint8_t>(word[i])) return false;
    }
    pos_ += word.size();
    return true;
  }
  bool hex4(std::uint32_t& cp) {
    if (in_.size() - pos_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      auto c = in_[pos_++];
      std::uint32_t v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return false;
      cp = cp * 16 + v;
    }
    return true;
  }
  void ws() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Accepts integers that fit a signed 64-bit value; fractions, exponents and overflow fail and
// leave out untouched.
bool readSigned(Reader& r, std::int64_t& out) {
  Number n;
  if (!r.number(n) || !n.integer || n.overflow) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!n.negative) {
    if (n.magnitude > kMax) return false;
    out = static_cast<std::int64_t>(n.magnitude);
  } else {
    // The negative side reaches one further than the positive. Magnitude 9223372036854775808 has
    // no positive signed counterpart to negate, so the minimum is assigned directly.
    if (n.magnitude > kMax + 1) return false;
    out = n.magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(n.magnitude);
  }
  return true;
}

bool readUnsigned(Reader& r, std::uint64_t& out) {
  Number n;
  // Minus zero is taken as zero; other negative numbers fail.
  if (!r.number(n) || !n.integer || n.overflow || (n.negative && n.magnitude != 0)) return false;
  out = n.magnitude;
  return true;
}

// Reads an array of integers from 0 to 255 straight into the secret buffer. A value such as 256
// fails and leaves the earlier bytes in out, so the result counts only on success. An empty array
// gives an empty credential.
bool readCredential(Reader& r, secret::Bytes& out) {
  out.clear();
  return r.array([&] {
    std::uint64_t v;
    if (!readUnsigned(r, v) || v > 255) return false;
    auto byte = static_cast<std::uint8_t>(v);
    out.append({&byte, 1});
    return true;
  });
}

// Walks one top-level object; `member` handles known keys (true when it took the value) and
// the rest are skipped. A key seen twice is refused, so no reader can pick another copy.
template <typename Member>
bool readEnvelopeObject(std::span<const std::uint8_t> bytes, std::uint32_t& seen,
                        std::span<const std::string_view> keys, Member member) {
  if (bytes.size() > kMaxEnvelope) return false;
  Reader r(bytes);
  bool ok = r.object([&](const std::string& key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (key != keys[i]) continue;
      // Bit i of seen stands for keys[i], which limits the key list to 32 entries. Callers compare
      // the mask afterwards to find missing keys.
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      return member(i, r);
    }
    // Depth starts at 1 because the value already sits inside the top-level object.
    return r.skipValue(1);
  });
  // Anything but whitespace after the closing brace makes the whole envelope invalid.
  return ok && r.atEnd();
}

// A key's position here is both its bit in seen and its case number in decodeStoredEnvelope, so
// reordering the list means changing that switch as well.
constexpr std::array<std::string_view, 7> kV3Keys = {
    "version", "installationID", "authorizationEpoch", "logoutGeneration",
    "principalHint", "state", "credential"};
// The older layout lacks logoutGeneration and principalHint, so state is case 3 here and not 5.
constexpr std::array<std::string_view, 5> kV2Keys = {"version", "installationID",
                                                     "authorizationEpoch", "state", "credential"};

}  // namespace

// Writes piece by piece into a secret buffer, so the credential does not pass through a JSON tree
// or an ordinary string. Its bytes become decimal numbers: 1 and 255 give [1,255], and an empty
// credential gives []. The key names must match kV3Keys.
secret::Bytes encodeEnvelope(const StoredEnvelope& e) {
  secret::Bytes out;
  put(out, "{\"version\":");
  putNumber(out, e.version);
  put(out, ",\"installationID\":");
  putString(out, e.installationID);
  put(out, ",\"authorizationEpoch\":");
  putString(out, e.authorizationEpoch);
  put(out, ",\"logoutGeneration\":");
  putNumber(out, e.logoutGeneration);
  put(out, ",\"principalHint\":");
  putString(out, e.principalHint);
  put(out, ",\"state\":\"");
  put(out, rawValue(e.state));
  put(out, "\",\"credential\":[");
  for (std::size_t i = 0; i < e.credential.size(); ++i) {
    if (i) put(out, ",");
    putNumber(out, static_cast<unsigned>(e.credential.data()[i]));
  }
  put(out, "]}");
  return out;
}

// Reads the version and skips the other keys, so it works on both envelope layouts. The rest must
// still be well-formed JSON within the size limit.
SsoResult<std::int64_t> probeEnvelopeVersion(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 1> keys = {"version"};
  std::uint32_t seen = 0;
  std::int64_t version = 0;
  if (!readEnvelopeObject(bytes, seen, keys,
                          [&](std::size_t, Reader& r) { return readSigned(r, version); }) ||
      seen != 1) {
    return ssoFailure(Kind::corruptCredential);
  }
  return version;
}

SsoResult<StoredEnvelope> decodeStoredEnvelope(std::span<const std::uint8_t> bytes) {
  StoredEnvelope e;
  std::uint32_t seen = 0;
  std::string state;
  bool ok = readEnvelopeObject(bytes, seen, kV3Keys, [&](std::size_t i, Reader& r) {
    switch (i) {
      case 0: return readSigned(r, e.version);
      case 1: return r.string(e.installationID);
      case 2: return r.string(e.authorizationEpoch);
      case 3: return readUnsigned(r, e.logoutGeneration);
      case 4: return r.string(e.principalHint);
      case 5: return r.string(state);
      default: return readCredential(r, e.credential);
    }
  });
  // Seven keys give the mask (1 << 7) - 1 = 127, so one absent key is enough to refuse the
  // envelope. Unknown keys do not affect it.
  if (!ok || seen != (1u << kV3Keys.size()) - 1) return ssoFailure(Kind::corruptCredential);
  if (state == "available") {
    e.state = StoredEnvelope::State::available;
  } else if (state == "inFlight") {
    e.state = StoredEnvelope::State::inFlight;
  } else if (state == "quarantined") {
    e.state = StoredEnvelope::State::quarantined;
  } else {
    return ssoFailure(Kind::corruptCredential);
  }
  return e;
}

// Unknown keys are skipped, so a newer envelope in a state known here would decode too, without
// its extra fields. The version therefore has to be probed before choosing this reader.
SsoResult<StoredEnvelopeV2> decodeStoredEnvelopeV2(std::span<const std::uint8_t> bytes) {
  StoredEnvelopeV2 e;
  std::uint32_t seen = 0;
  std::string state;
  bool ok = readEnvelopeObject(bytes, seen, kV2Keys, [&](std::size_t i, Reader& r) {
    switch (i) {
      case 0: return readSigned(r, e.version);
      case 1: return r.string(e.installationID);
      case 2: return r.string(e.authorizationEpoch);
      case 3: return r.string(state);
      default: return readCredential(r, e.credential);
    }
  });
  // Five keys make the full mask 31. Quarantined is not a state of this layout and is refused
  // below as corrupt.
  if (!ok || seen != (1u << kV2Keys.size()) - 1) return ssoFailure(Kind::corruptCredential);
  if (state == "available") {
    e.state = StoredEnvelopeV2::State::available;
  } else if (state == "inFlight") {
    e.state = StoredEnvelopeV2::State::inFlight;
  } else {
    return ssoFailure(Kind::corruptCredential);
  }
  return e;
}

// ---- Coordination records ----

namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kMaxRecord = 64 * 1024;

std::optional<Json> parseObject(std::string_view bytes) {
  if (bytes.size() > kMaxRecord) return std::nullopt;
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into an empty result.
  auto json = Json::parse(bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

bool getSigned(const Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  // The library stores parsed non-negative integers as unsigned, so those need a range check
  // before the cast; negative ones already fit the signed type.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
  } else {
    out = it->get<std::int64_t>();
  }
  return true;
}

bool getUnsigned(const Json& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  // A signed value here comes from text with a minus sign, and minus zero is the one such number
  // accepted, as in readUnsigned.
  if (it->get<std::int64_t>() != 0) return false;
  out = 0;
  return true;
}

bool getString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string dump(const Json& j) {
  // Writes one compact line and keeps non-ASCII text as it is. Invalid UTF-8 is replaced instead
  // of making the dump throw, so such text does not survive a round trip.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string encodeRecord(const SsoCredentialDeletionFence& f) {
  Json j;
  j["version"] = f.version;
  j["staleAuthorizationEpoch"] = f.staleAuthorizationEpoch;
  j["committedAuthorizationEpoch"] = f.committedAuthorizationEpoch;
  // The digest is raw bytes, which dump would alter wherever they are not valid UTF-8; Base64
  // carries them through unchanged.
  j["credentialDigest"] = secret::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(f.credentialDigest.data()),
       f.credentialDigest.size()});
  return dump(j);
}

std::string encodeRecord(const SsoCoreClearFence& f) {
  Json j;
  j["version"] = f.version;
  j["logoutGeneration"] = f.logoutGeneration;
  j["operationID"] = f.operationID;
  return dump(j);
}

std::string encodeRecord(const SsoInteractiveReservationRecord& r) {
  Json j;
  j["version"] = r.version;
  j["reservationID"] = r.reservationID;
  j["derivedFromLogoutGeneration"] = r.derivedFromLogoutGeneration;
  j["candidateEpoch"] = r.candidateEpoch;
  // An absent hint leaves the key out, which keeps it distinct from an empty hint when the record
  // is read back.
  if (r.principalHint) j["principalHint"] = *r.principalHint;
  return dump(j);
}

SsoResult<SsoCredentialDeletionFence> decodeDeletionFence(std::string_view bytes) {
  auto j = parseObject(bytes);
  SsoCredentialDeletionFence f;
  std::string digest;
  // The test for a parsed object must stay first, because the later operands dereference it.
  if (!j || !getSigned(*j, "version", f.version) ||
      !getString(*j, "staleAuthorizationEpoch", f.staleAuthorizationEpoch) ||
      !getString(*j, "committedAuthorizationEpoch", f.committedAuthorizationEpoch) ||
      !getString(*j, "credentialDigest", digest)) {
    return ssoFailure(Kind::corruptCredential);
  }
  auto raw = secret::base64_decode(digest);
  if (!raw) return ssoFailure(Kind::corruptCredential);
  // The decoded length is not checked here; validate requires exactly 32 bytes.
  f.credentialDigest.assign(reinterpret_cast<const char*>(raw->data()), raw->size());
  return f;
}

SsoResult<SsoCoreClearFence> decodeCoreClearFence(std::string_view bytes) {
  auto j = parseObject(bytes);
  SsoCoreClearFence f;
  if (!j || !getSigned(*j, "version", f.version) ||
      !getUnsigned(*j, "logoutGeneration", f.logoutGeneration) ||
      !getString(*j, "operationID", f.operationID)) {
    return ssoFailure(Kind::corruptCredential);
  }
  return f;
}

SsoResult<SsoInteractiveReservationRecord> decodeReservation(std::string_view bytes) {
  auto j = parseObject(bytes);
  SsoInteractiveReservationRecord r;
  if (!j || !getSigned(*j, "version", r.version) ||
      !getString(*j, "reservationID", r.reservationID) ||
      !getUnsigned(*j, "derivedFromLogoutGeneration", r.derivedFromLogoutGeneration) ||
      !getString(*j, "candidateEpoch", r.candidateEpoch)) {
    return ssoFailure(Kind::corruptCredential);
  }
  auto hint = j->find("principalHint");
  // A missing key and an explicit null both mean no hint, but a value of another type makes the
  // record corrupt.
  if (hint != j->end() && !hint->is_null()) {
    if (!hint->is_string()) return ssoFailure(Kind::corruptCredential);
    r.principalHint = hint->get<std::string>();
  }
  return r;
}

// Checks the meaning that decoding leaves open: version 1, two non-empty epochs that differ, and a
// digest of SHA-256 length. A fence with equal epochs would name the same epoch as both stale and
// committed, so it is refused as corrupt.
SsoResult<void> validate(const SsoCredentialDeletionFence& f) {
  if (f.version != 1 || f.staleAuthorizationEpoch.empty() ||
      f.committedAuthorizationEpoch.empty() ||
      f.staleAuthorizationEpoch == f.committedAuthorizationEpoch ||
      f.credentialDigest.size() != 32) {
    return ssoFailure(Kind::corruptCredential);
  }
  return {};
}

}  // namespace orvane::app
