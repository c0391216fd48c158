/*
 * Parses, edits and writes URLs whose scheme has a default port here: http, https, ws and wss.
 * Url::parse() strips the input and drives Parser, a state machine that reads a byte at a time,
 * mostly collecting a component in buffer_ and storing it in the Url once its end is seen. States
 * hand over by changing state_, often stepping pointer_ back so the next state reads the same
 * byte; the end of input is handed over in the same way. The path setter reruns part of this
 * machine, and the getters assemble text from the stored, already encoded parts.
 */
#include "lib/url/url.h"

#include <cstdint>
#include <string>

#include "lib/url/internal.h"

namespace url {

using internal::EncodeSet;

std::string_view to_string(ParseError error) {
  switch (error) {
    case ParseError::EmptyHost:
      return "empty host";
    case ParseError::IdnaError:
      return "invalid international domain name";
    case ParseError::InvalidPort:
      return "invalid port number";
    case ParseError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter:
      return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseError::UnsupportedScheme:
      return "unsupported URL scheme";
    case ParseError::TooLong:
      return "URL too long";
  }
  return "invalid URL";
}

// Doubles as the list of supported schemes: the parser rejects a scheme that has no value here.
// The comparison is case-sensitive, so callers pass lowercase.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// Writes straight into the Url it is given, so a failed run can leave that object half filled. The
// flags and buffer_ are not reset by run(), so each run needs a new Parser. `base` may be null,
// but the Url and the base must outlive the parser.
class Parser {
 public:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
  };

  Parser(Url& url, const Url* base) : url_(url), base_(base) {}

  // Runs the state machine over `input` (already stripped) from `state`; `override` is set
  // when a setter runs it on one component.
  tl::expected<void, ParseError> run(std::string_view input, State state, bool override);

 private:
  // Lies outside the range of a byte, so it can travel through step() as one more input value.
  static constexpr int kEof = -1;

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }
  // Does nothing on an empty path, so extra ".." segments cannot climb above the root.
  void shorten_path() {
    if (!url_.path_.empty()) url_.path_.pop_back();
  }
  // Needs a non-null base_. The states that call it are reached only after NoScheme or Scheme has
  // checked for one.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  tl::expected<void, ParseError> step(int c);
  tl::expected<void, ParseError> finish_authority();
  void finish_path_segment(int c);

  Url& url_;
  const Url* base_;
  std::string_view input_;
  // Signed because states may set it to -1, which the loop's increment turns into 0.
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::SchemeStart;
  bool override_ = false;
  // The part of the current component read so far; a state empties it before handing over.
  std::string buffer_;
  // Set once an '@' has ended some credentials; a host must then follow.
  bool at_sign_seen_ = false;
  // Between '[' and ']' a colon belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  // Stays set across several '@' signs, so later text continues the password.
  bool password_token_seen_ = false;
};

namespace {

// Each dot may also be written as "%2e" in either case, which gives the lengths 2, 4 and 6.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    const auto lower = [&](std::size_t i) { return internal::ascii_lower(s[i]); };
    return (s[0] == '.' && s[1] == '%' && s[2] == '2' && lower(3) == 'e') ||
           (s[0] == '%' && s[1] == '2' && lower(2) == 'e' && s[3] == '.');
  }
  if (s.size() == 6) {
    return s[0] == '%' && s[1] == '2' && internal::ascii_lower(s[2]) == 'e' && s[3] == '%' &&
           s[4] == '2' && internal::ascii_lower(s[5]) == 'e';
  }
  return false;
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool ends_segment(int c) {
  return c == -1 || c == '/' || c == '\\';
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string strip_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Used by the setters. Unlike strip_input(), it keeps spaces at the ends, which are then encoded
// as "%20".
std::string strip_tabs_and_newlines(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

// Keeps only a view of `input`, so the caller must hold the text until this returns. Even an empty
// input gets one step, with kEof.
tl::expected<void, ParseError> Parser::run(std::string_view input, State state, bool override) {
  input_ = input;
  state_ = state;
  override_ = override;
  for (pointer_ = 0;; ++pointer_) {
    if (auto stepped = step(at(pointer_)); !stepped) return stepped;
    // A state that moved the pointer back sees the end of input again.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  return {};
}

tl::expected<void, ParseError> Parser::finish_authority() {
  if (at_sign_seen_ && buffer_.empty()) return tl::unexpected(ParseError::EmptyHost);
  pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
  buffer_.clear();
  state_ = State::Host;
  return {};
}

// `c` is the byte that ended the segment. When a dot segment ends the path rather than standing
// before a slash, an empty segment is added to keep the trailing slash: "/a/b/.." becomes "/a/",
// while "/a/./b" becomes "/a/b".
void Parser::finish_path_segment(int c) {
  if (is_double_dot(buffer_)) {
    shorten_path();
    if (c != '/' && c != '\\') url_.path_.emplace_back();
  } else if (is_single_dot(buffer_)) {
    if (c != '/' && c != '\\') url_.path_.emplace_back();
  } else {
    url_.path_.push_back(std::move(buffer_));
  }
  buffer_.clear();
}

tl::expected<void, ParseError> Parser::step(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (c != kEof && internal::is_ascii_alpha(static_cast<unsigned char>(c))) {
        buffer_.push_back(internal::ascii_lower(static_cast<unsigned char>(c)));
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        --pointer_;
      }
      return {};

    case State::Scheme:
      if (c != kEof && (internal::is_ascii_alpha(static_cast<unsigned char>(c)) ||
                        internal::is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' ||
                        c == '-' || c == '.')) {
        buffer_.push_back(internal::ascii_lower(static_cast<unsigned char>(c)));
      } else if (c == ':') {
        // Schemes without a default port, such as "mailto", stop here.
        if (!default_port(buffer_)) return tl::unexpected(ParseError::UnsupportedScheme);
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        // With the same scheme as the base, "http:x" is read as the relative reference "x".
        if (base_ != nullptr && base_->scheme_ == url_.scheme_) {
          state_ = State::SpecialRelativeOrAuthority;
        } else {
          state_ = State::SpecialAuthoritySlashes;
        }
      } else {
        buffer_.clear();
        state_ = State::NoScheme;
        // What was read is not a scheme, as in "a/b", so start again from the first byte as a
        // relative reference.
        pointer_ = -1;
      }
      return {};

    case State::NoScheme:
      if (base_ == nullptr) return tl::unexpected(ParseError::RelativeUrlWithoutBase);
      state_ = State::Relative;
      --pointer_;
      return {};

    case State::SpecialRelativeOrAuthority:
      if (c == '/' && remaining_starts_with('/')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        // Skips the second slash; the first is consumed by the loop.
        ++pointer_;
      } else {
        state_ = State::Relative;
        --pointer_;
      }
      return {};

    case State::Relative:
      url_.scheme_ = base_->scheme_;
      if (c == '/' || c == '\\') {
        state_ = State::RelativeSlash;
      } else {
        copy_authority_from_base();
        url_.path_ = base_->path_;
        // Copied up front: an empty reference keeps the base's path and query, and the branches
        // below replace what a non-empty one changes. The base's fragment is not taken over.
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_ = std::string{};
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        } else if (c != kEof) {
          url_.query_.reset();
          // The last segment of the base gives way to the new text: "c" against "/a/b" gives
          // "/a/c".
          shorten_path();
          state_ = State::Path;
          --pointer_;
        }
      }
      return {};

    case State::RelativeSlash:
      if (c == '/' || c == '\\') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else {
        // A single slash keeps the base's host but not its path, which was not copied and so
        // starts out empty.
        copy_authority_from_base();
        state_ = State::Path;
        --pointer_;
      }
      return {};

    case State::SpecialAuthoritySlashes:
      // Both branches lead to the same state, so missing slashes are tolerated and "http:h" still
      // has the host "h".
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining_starts_with('/')) {
        ++pointer_;
      } else {
        --pointer_;
      }
      return {};

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
      }
      return {};

    case State::Authority:
      if (c == '@') {
        // Another '@' shows that the previous one was part of the credentials, so it is put back
        // in encoded form: "a@b@h" gives the user name "a%40b" and the host "h".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (unsigned char b : buffer_) {
          // Only the first colon separates name and password; later ones are encoded as "%3A".
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          internal::append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b,
                                   EncodeSet::Userinfo);
        }
        buffer_.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
        return finish_authority();
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return {};

    case State::Host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return tl::unexpected(ParseError::EmptyHost);
        auto host = internal::parse_host(buffer_);
        if (!host) return tl::unexpected(host.error());
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::Port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
        // PathStart must see the delimiter again, because '?' or '#' also ends the path.
        --pointer_;
        if (buffer_.empty()) return tl::unexpected(ParseError::EmptyHost);
        auto host = internal::parse_host(buffer_);
        if (!host) return tl::unexpected(host.error());
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::PathStart;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_.push_back(static_cast<char>(c));
      }
      return {};

    case State::Port:
      if (c != kEof && internal::is_ascii_digit(static_cast<unsigned char>(c))) {
        buffer_.push_back(static_cast<char>(c));
        // Leading zeros are allowed, so only the value's size matters: keep it short.
        if (buffer_.size() > 5 && buffer_[0] == '0') buffer_.erase(0, 1);
        // At most five digits remain, so std::stoul below can neither overflow nor meet a
        // non-digit; 65536 to 99999 fail the range check there.
        if (buffer_.size() > 5) return tl::unexpected(ParseError::InvalidPort);
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
        if (!buffer_.empty()) {
          const unsigned long port = std::stoul(buffer_);
          if (port > 65535) return tl::unexpected(ParseError::InvalidPort);
          if (default_port(url_.scheme_) == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --pointer_;
      } else {
        return tl::unexpected(ParseError::InvalidPort);
      }
      return {};

    case State::PathStart:
      state_ = State::Path;
      if (c != '/' && c != '\\') --pointer_;
      return {};

    case State::Path:
      // When a setter runs the path states, '?' and '#' do not end the path but are encoded as
      // "%3F" and "%23".
      if (ends_segment(c) || (!override_ && (c == '?' || c == '#'))) {
        finish_path_segment(c);
        if (c == '?') {
          // The optional must hold a string before the Query state writes through it; an empty one
          // also records that the '?' was present.
          url_.query_ = std::string{};
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        }
      } else {
        internal::append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
      }
      return {};

    case State::Query:
      if (c == '#' || c == kEof) {
        // The query is encoded in one go when its end is reached.
        internal::append_encoded(*url_.query_, buffer_, EncodeSet::SpecialQuery);
        buffer_.clear();
        if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return {};

    case State::Fragment:
      if (c != kEof) {
        internal::append_encoded(*url_.fragment_, static_cast<unsigned char>(c),
                                 EncodeSet::Fragment);
      }
      return {};
  }
  return {};
}

// Applies the length limit to the raw input, before stripping copies it. The result is handed out
// only after a complete run, so callers never get a partly filled Url.
tl::expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  if (input.size() > kMaxInputLength) return tl::unexpected(ParseError::TooLong);
  const std::string stripped = strip_input(input);
  Url url;
  Parser parser(url, base);
  if (auto done = parser.run(stripped, Parser::State::SchemeStart, false); !done) {
    return tl::unexpected(done.error());
  }
  return url;
}

std::string Url::host_and_port() const {
  std::string out = host_.serialize();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// Yields 0 only when no port is stored and the scheme has no default.
std::uint16_t Url::port_or_default() const {
  return port_ ? *port_ : default_port(scheme_).value_or(0);
}

// Each segment is written with a slash before it, so an empty last segment shows as a trailing
// slash: "a" and "" give "/a/".
std::string Url::pathname() const {
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string Url::search() const {
  // A query that is present but empty gives an empty string here, while href() still writes its
  // "?".
  return query_ && !query_->empty() ? "?" + *query_ : std::string{};
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string{};
}

std::string Url::origin() const {
  return scheme_ + "://" + host_and_port();
}

std::string Url::href() const {
  std::string out = scheme_ + "://";
  // A password without a user name still needs this part, written as ":password@".
  if (!username_.empty() || !password_.empty()) {
    out += username_;
    if (!password_.empty()) out += ":" + password_;
    out.push_back('@');
  }
  out += host_and_port();
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

void Url::set_pathname(std::string_view pathname) {
  // Copied before path_ is cleared, so a view into this Url's own path still works. An empty
  // argument leaves the path "/".
  const std::string input = strip_tabs_and_newlines(pathname);
  path_.clear();
  Parser parser(*this, nullptr);
  // The path states cannot fail.
  (void)parser.run(input, Parser::State::PathStart, true);
}

void Url::set_search(std::string_view search) {
  std::string input = strip_tabs_and_newlines(search);
  // Empty text removes the query, whereas a lone "?" leaves an empty one that href() still shows.
  if (input.empty()) {
    query_.reset();
    return;
  }
  if (input.front() == '?') input.erase(0, 1);
  query_ = std::string{};
  // '#' is in this set, so it becomes "%23" and cannot start a fragment.
  internal::append_encoded(*query_, input, EncodeSet::SpecialQuery);
}

void Url::set_port(std::uint16_t port) {
  if (default_port(scheme_) == port)
    port_.reset();
  else
    port_ = port;
}

void Url::append_query_pairs(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  if (!query_) query_ = std::string{};
  for (const auto& [name, value] : pairs) {
    // The existing query is kept as it stands, and a separator is added only when something
    // precedes the pair: "a=1" plus b and 2 gives "a=1&b=2".
    if (!query_->empty()) query_->push_back('&');
    *query_ += form_urlencode(name);
    query_->push_back('=');
    *query_ += form_urlencode(value);
  }
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  const std::pair<std::string_view, std::string_view> pair{name, value};
  append_query_pairs(std::span(&pair, 1));
}

}  // namespace url
