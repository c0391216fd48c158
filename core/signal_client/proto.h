// The rendezvous service's messages and their wire codec. The two messages are small and their
// decoding rules strict (a known field with the wrong wire type fails, text must be UTF-8), so
// they are coded here by hand rather than through the protocol-buffer runtime, which would keep
// such a field as unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::signal_client::proto {

// The sealed form that travels: the two key texts in the clear, the box opaque.
struct SealedEnvelope {
  std::string sender_key;
  std::string recipient_key;
  std::string ciphertext;

  friend bool operator==(const SealedEnvelope&, const SealedEnvelope&) = default;
};

namespace negotiation {

// Any 32-bit value may arrive; a value outside this list is an unknown kind.
enum class Kind : std::int32_t {
  Offer = 0,
  Answer = 1,
  Candidate = 2,
  ModeUpdate = 4,
  EnterIdle = 5,
};

bool is_known(std::int32_t kind);
// "Offer", "Answer", ...; the number for an unknown kind.
std::string kind_name(std::int32_t kind);
inline std::string kind_name(Kind kind) {
  return kind_name(static_cast<std::int32_t>(kind));
}

}  // namespace negotiation

struct LinkMode {
  // Absent, false and true are three states.
  std::optional<bool> is_direct;

  std::string to_text() const;
  friend bool operator==(const LinkMode&, const LinkMode&) = default;
};

struct PostQuantumInfo {
  std::string handshake_key;
  std::string server_address;

  std::string to_text() const;
  friend bool operator==(const PostQuantumInfo&, const PostQuantumInfo&) = default;
};

// The decoder keeps at most this many supported features: a list that long is past any bound a
// reader sets, and what follows is stepped over by its length, not decoded, so a list of any
// size costs no more than this many entries.
inline constexpr std::size_t kMaxDecodedFeatures = 65;

struct Negotiation {
  // Raw: keeps whatever arrived, so unknown kinds survive a round trip.
  std::int32_t kind = 0;
  std::string content;
  std::uint32_t tunnel_listen_port = 0;
  std::string agent_release;
  std::optional<LinkMode> link_mode;
  std::vector<std::uint32_t> supported_features;
  std::optional<PostQuantumInfo> post_quantum;
  std::string relay_url;

  negotiation::Kind known_kind() const { return static_cast<negotiation::Kind>(kind); }
  // Every field by name in tag order. Shows `content`, which holds ICE credentials: for
  // inspection only, never for logs.
  std::string to_text() const;
  friend bool operator==(const Negotiation&, const Negotiation&) = default;
};

// The plain form of a SealedEnvelope; held in memory only, never coded as a whole.
struct PlainEnvelope {
  std::string sender_key;
  std::string recipient_key;
  std::optional<Negotiation> negotiation;

  void clear() {
    sender_key.clear();
    recipient_key.clear();
    negotiation.reset();
  }
  friend bool operator==(const PlainEnvelope&, const PlainEnvelope&) = default;
};

// Why bytes did not decode. Names where decoding stopped; never quotes the input.
struct DecodeError {
  std::string message;  // "SealedEnvelope", "Negotiation", "LinkMode", "PostQuantumInfo"
  std::string field;    // empty outside any known field
  std::string reason;

  // "failed to decode Negotiation.content: invalid UTF-8" (without the field when none).
  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::size_t encoded_size(const SealedEnvelope& envelope);
std::size_t encoded_size(const Negotiation& negotiation);
// Writes exactly `encoded_size` bytes at `out`.
std::uint8_t* encode_to(const SealedEnvelope& envelope, std::uint8_t* out);
std::uint8_t* encode_to(const Negotiation& negotiation, std::uint8_t* out);
std::string encode(const SealedEnvelope& envelope);
std::string encode(const Negotiation& negotiation);

tl::expected<SealedEnvelope, DecodeError> decode_sealed_envelope(std::string_view bytes);
// The sender key that the first bytes of an envelope (cut anywhere) carry whole; empty when they
// carry none, or one that is not UTF-8.
std::string claimed_sender_key(std::string_view head);
tl::expected<Negotiation, DecodeError> decode_negotiation(std::string_view bytes);

// Valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace orvane::signal_client::proto
