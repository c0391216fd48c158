// The relay protocol's frames: one binary WebSocket message each, a version byte (1), a type
// byte and a body that runs to the end of the frame. Pure functions: no state, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::relay_client::messages {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::array<std::uint8_t, 4> kAuthMagic = {0x21, 0x12, 0xA4, 0x42};
inline constexpr std::size_t kPeerIdSize = 36;
inline constexpr std::size_t kMaxTransportPayload = 8782;
inline constexpr std::size_t kMaxTransportFrame = 2 + kPeerIdSize + kMaxTransportPayload;  // 8820
inline constexpr std::size_t kMaxToken = 170;
inline constexpr std::size_t kMaxAuthResponse = 8192;
inline constexpr std::size_t kMaxPeerIds = 244;

// A peer's relay identity: "sha-" and the raw SHA-256 of its key text. Binary, not printable.
struct PeerId {
  std::array<std::uint8_t, kPeerIdSize> bytes{};

  static PeerId hash_id(std::string_view key_text);
  static PeerId from_bytes(std::span<const std::uint8_t, kPeerIdSize> raw);
  std::span<const std::uint8_t, kPeerIdSize> span() const { return bytes; }
  friend bool operator==(const PeerId&, const PeerId&) = default;
};

// Keyed per instance, so each map has its own random key and remote peers cannot aim their ids
// at one bucket.
struct PeerIdHash {
  PeerIdHash();
  std::size_t operator()(const PeerId& id) const noexcept;
  std::array<std::uint8_t, 16> key;
};

enum class MsgType : std::uint8_t {
  Hello = 1,
  HelloResponse = 2,
  Transport = 3,
  Close = 4,
  HealthCheck = 5,
  Auth = 6,
  AuthResponse = 7,
  SubscribePeerState = 8,
  UnsubscribePeerState = 9,
  PeersOnline = 10,
  PeersWentOffline = 11,
};

struct MessageError {
  enum class Kind {
    InvalidLength,
    UnsupportedVersion,
    InvalidMsgType,
    InvalidMagic,
    AuthTooLarge,
    AuthResponseTooLarge,
    EmptyPeerList,
  };
  Kind kind;
  std::uint8_t byte = 0;  // UnsupportedVersion, InvalidMsgType

  std::string message() const;  // display text
  std::string debug() const;    // variant name, with the byte for the two tuple variants
  friend bool operator==(const MessageError&, const MessageError&) = default;
};

template <typename T>
using Result = tl::expected<T, MessageError>;

struct AuthView {
  PeerId peer_id;
  std::span<const std::uint8_t> token;
};

struct TransportView {
  PeerId peer_id;
  std::span<const std::uint8_t> payload;
};

Result<Bytes> marshal_auth(const PeerId& own, std::span<const std::uint8_t> token);
Result<AuthView> unmarshal_auth(std::span<const std::uint8_t> frame);

Result<Bytes> marshal_transport(const PeerId& peer, std::span<const std::uint8_t> payload);
Result<TransportView> unmarshal_transport(std::span<const std::uint8_t> frame);

Result<Bytes> marshal_auth_response(std::string_view instance_url);
Result<std::string> unmarshal_auth_response(std::span<const std::uint8_t> frame);

Result<Bytes> marshal_peer_ids(std::span<const PeerId> ids, std::uint8_t msg_type);
Result<Bytes> marshal_subscribe_peer_state(std::span<const PeerId> ids);
Result<Bytes> marshal_unsubscribe_peer_state(std::span<const PeerId> ids);
Result<Bytes> marshal_peers_online(std::span<const PeerId> ids);
Result<Bytes> marshal_peers_went_offline(std::span<const PeerId> ids);
Result<std::vector<PeerId>> unmarshal_peer_ids(std::span<const std::uint8_t> frame);

// What a server accepts from clients, and what a client accepts from servers.
Result<MsgType> client_message_type(std::span<const std::uint8_t> frame);
Result<MsgType> server_message_type(std::span<const std::uint8_t> frame);

}  // namespace orvane::relay_client::messages
