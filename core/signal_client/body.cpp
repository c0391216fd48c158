/*
 * Validates connectivity parameters and packs them into Negotiation messages, and checks the
 * credential text that comes with a message kind. Offers and answers share one path that checks
 * the credentials, then the port, before any field is filled; candidates are trimmed, stripped of
 * their prefixes and counted for fields instead. Failures come back as a BodyError value holding
 * the rejected text or number where there is one. The idle and mode messages have nothing to
 * check, so they are returned directly.
 */
#include "core/signal_client/body.h"

namespace orvane::signal_client::body {
namespace {

// Byte length of the White_Space character that starts at `p` (with `left` bytes), else 0.
std::size_t white_space_at(const unsigned char* p, std::size_t left) {
  if (left == 0) return 0;
  const unsigned char c = p[0];
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (left >= 2 && c == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  // The tests below read p[2], so shorter input must leave here.
  if (left < 3) return 0;
  if (c == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;  // U+1680
  if (c == 0xE2 && p[1] == 0x80 &&
      ((p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the White_Space character that ends `text`, else 0.
std::size_t white_space_before_end(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  // The match must span the whole suffix: for " x", n = 2 finds a one-byte space at the front,
  // which does not end the text. U+3000 (E3 80 80) matches only at n = 3.
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    if (white_space_at(data + text.size() - n, n) == n) return n;
  }
  return 0;
}

std::size_t count_pieces(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pieces = 0;
  bool in_piece = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto ws = white_space_at(data + i, text.size() - i)) {
      in_piece = false;
      i += ws;
    } else {
      if (!in_piece) ++pieces;
      in_piece = true;
      // Stepping bytewise through a multi-byte character cannot miscount valid UTF-8, because no
      // tested sequence begins with a continuation byte.
      ++i;
    }
  }
  return pieces;
}

// Removes the prefix once, along with white space after it, so that a following prefix starts the
// result.
std::string_view strip_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix) {
    return trim_white_space(text.substr(prefix.size()));
  }
  return text;
}

}  // namespace

std::string BodyError::message() const {
  switch (kind_) {
    case Kind::Empty:
      return "empty body payload";
    case Kind::InvalidCredential:
      return "invalid credential payload (expected ufrag:pwd): " + text_;
    case Kind::InvalidCandidate:
      return "invalid candidate payload: " + text_;
    case Kind::UnexpectedBodyType:
      return "unexpected body type: " + proto::negotiation::kind_name(static_cast<int>(number_));
    case Kind::UnknownBodyType:
      return "unknown body type discriminant: " + std::to_string(number_);
    case Kind::InvalidPort:
      return "invalid wg_listen_port: " + std::to_string(number_);
  }
  return {};
}

std::string BodyError::redacted() const {
  switch (kind_) {
    case Kind::InvalidCredential:
      return "invalid credential payload (expected ufrag:pwd): [redacted]";
    case Kind::InvalidCandidate:
      return "invalid candidate payload: [redacted]";
    // These kinds store no text, so message() reveals none; a new kind that stores text needs its
    // own case above.
    default:
      return message();
  }
}

// Returns a view into the caller's buffer, which must outlive it. Text that is all white space
// ends up empty, and both loops stop there because zero length matches nothing.
std::string_view trim_white_space(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t start = 0;
  while (auto ws = white_space_at(data + start, text.size() - start)) start += ws;
  text.remove_prefix(start);
  while (auto ws = white_space_before_end(text)) text.remove_suffix(ws);
  return text;
}

tl::expected<std::string, BodyError> validate_credential_payload(std::string_view text) {
  if (text.empty()) return tl::unexpected(BodyError::empty());
  // For "a:b" the colon is at 1 and 2 < 3 passes; for "a:" 2 < 2 fails. The npos test comes first
  // because npos + 1 wraps to 0.
  const auto colon = text.find(':');
  const bool valid = colon != std::string_view::npos && colon > 0 && colon + 1 < text.size() &&
                     text.find(':', colon + 1) == std::string_view::npos;
  if (!valid) return tl::unexpected(BodyError::invalid_credential(std::string(text)));
  return std::string(text);
}

tl::expected<Negotiation, BodyError> session_body(negotiation::Kind kind,
                                                  SessionBodyParams params) {
  auto credentials = validate_credential_payload(params.credentials);
  if (!credentials) return tl::unexpected(std::move(credentials.error()));
  // The default port of 0 is rejected, so callers must set one.
  if (params.tunnel_listen_port < 1 || params.tunnel_listen_port > 65535)
    return tl::unexpected(BodyError::invalid_port(params.tunnel_listen_port));
  Negotiation n;
  n.kind = static_cast<std::int32_t>(kind);
  n.content = std::move(*credentials);
  n.tunnel_listen_port = params.tunnel_listen_port;
  // An absent release or relay URL becomes an empty string, so the two cases look alike in the
  // message; link_mode stays optional.
  n.agent_release = params.agent_release.value_or("");
  n.relay_url = params.relay_url.value_or("");
  n.supported_features = std::move(params.supported_features);
  n.post_quantum = std::move(params.post_quantum);
  n.link_mode = params.link_mode;
  return n;
}

tl::expected<Negotiation, BodyError> offer_body(SessionBodyParams params) {
  return session_body(negotiation::Kind::Offer, std::move(params));
}

tl::expected<Negotiation, BodyError> answer_body(SessionBodyParams params) {
  return session_body(negotiation::Kind::Answer, std::move(params));
}

tl::expected<Negotiation, BodyError> candidate_body(std::string_view candidate,
                                                    const std::vector<std::uint32_t>& features) {
  auto text = trim_white_space(candidate);
  if (text.empty()) return tl::unexpected(BodyError::empty());
  // "a=" must go first, since it hides "candidate:" from a match at the start. "a=candidate:1 1
  // udp 9 h 5000" becomes "1 1 udp 9 h 5000", which just reaches the six pieces required.
  text = strip_prefix(text, "a=");
  text = strip_prefix(text, "candidate:");
  if (count_pieces(text) < 6)
    return tl::unexpected(BodyError::invalid_candidate(std::string(candidate)));
  Negotiation n;
  n.kind = static_cast<std::int32_t>(negotiation::Kind::Candidate);
  n.content.assign(text);
  n.supported_features = features;
  return n;
}

Negotiation go_idle_body() {
  Negotiation n;
  n.kind = static_cast<std::int32_t>(negotiation::Kind::EnterIdle);
  return n;
}

Negotiation mode_body(std::optional<LinkMode> link_mode) {
  Negotiation n;
  n.kind = static_cast<std::int32_t>(negotiation::Kind::ModeUpdate);
  n.link_mode = link_mode;
  return n;
}

tl::expected<std::string_view, BodyError> credential_payload(std::int32_t kind,
                                                             std::string_view content) {
  // Kinds 2, 4 and 5 are recognised but rejected as carrying no credentials; other numbers, such
  // as 3 or -1, are reported as unknown.
  switch (kind) {
    case 0:
    case 1:
      if (auto checked = validate_credential_payload(content); !checked)
        return tl::unexpected(std::move(checked.error()));
      // The validated copy is dropped and the input view returned, so the caller must keep the
      // buffer behind it alive.
      return content;
    case 2:
    case 4:
    case 5:
      return tl::unexpected(BodyError::unexpected_body_type(static_cast<negotiation::Kind>(kind)));
    default:
      return tl::unexpected(BodyError::unknown_body_type(kind));
  }
}

}  // namespace orvane::signal_client::body
