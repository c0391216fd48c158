/*
 * Builds and parses the relay protocol's frames and derives the peer ids they carry. Version and
 * type bytes are checked only by `client_message_type` and `server_message_type`; the unmarshal
 * functions ignore them and judge length, layout and, for auth, the magic, so a frame has to be
 * classified before it is parsed. Views from `unmarshal_auth` and `unmarshal_transport` copy the
 * peer id but point into the caller's frame for the rest, so that buffer must outlive them.
 * Failures come back as `MessageError` values.
 */
#include "core/relay_client/messages.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "lib/utf8/utf8.h"

namespace orvane::relay_client::messages {
namespace {

constexpr std::array<std::uint8_t, 4> kPrefix = {'s', 'h', 'a', '-'};

tl::unexpected<MessageError> fail(MessageError::Kind kind, std::uint8_t byte = 0) {
  return tl::unexpected(MessageError{kind, byte});
}

// Copies `kPeerIdSize` bytes without a bounds check, so callers have to prove the length first.
PeerId read_id(const std::uint8_t* at) {
  PeerId id;
  std::memcpy(id.bytes.data(), at, kPeerIdSize);
  return id;
}

// The version is judged before the type, so the frame {2, 99} reports UnsupportedVersion(2) and
// not a bad type.
Result<MsgType> classify(std::span<const std::uint8_t> frame, std::initializer_list<int> accepted) {
  if (frame.size() < 2) return fail(MessageError::Kind::InvalidLength);
  if (frame[0] != kVersion) return fail(MessageError::Kind::UnsupportedVersion, frame[0]);
  const int type = frame[1];
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
    return fail(MessageError::Kind::InvalidMsgType, frame[1]);
  }
  // The cast cannot yield a value outside the enum as long as the accepted lists hold only
  // `MsgType` numbers.
  return static_cast<MsgType>(type);
}

}  // namespace

// The 4 prefix bytes and the 32 digest bytes fill the 36-byte id exactly; the digest is stored
// raw, not as hex.
PeerId PeerId::hash_id(std::string_view key_text) {
  PeerId id;
  std::copy(kPrefix.begin(), kPrefix.end(), id.bytes.begin());
  crypto_hash_sha256(id.bytes.data() + kPrefix.size(),
                     reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size());
  return id;
}

PeerId PeerId::from_bytes(std::span<const std::uint8_t, kPeerIdSize> raw) {
  return read_id(raw.data());
}

PeerIdHash::PeerIdHash() {
  randombytes_buf(key.data(), key.size());
}

// The same id hashes differently under two separately constructed instances, so hash values must
// not be stored or compared across maps. Copying an instance copies its key, which keeps a copied
// map consistent.
std::size_t PeerIdHash::operator()(const PeerId& id) const noexcept {
  static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, id.bytes.data(), id.bytes.size(), key.data());
  std::size_t h;
  // Where `size_t` is narrower than 8 bytes, this keeps just the leading bytes of the digest.
  std::memcpy(&h, out, sizeof h);
  return h;
}

std::string MessageError::message() const {
  switch (kind) {
    case Kind::InvalidLength:
      return "invalid message length";
    case Kind::UnsupportedVersion:
      return "unsupported version: " + std::to_string(byte);
    case Kind::InvalidMsgType:
      return "invalid message type: " + std::to_string(byte);
    case Kind::InvalidMagic:
      return "invalid magic header";
    case Kind::AuthTooLarge:
      return "auth payload too large";
    case Kind::AuthResponseTooLarge:
      return "auth response too large";
    case Kind::EmptyPeerList:
      return "no peer ids provided";
  }
  // Reached only if `kind` holds a value outside the enum, since each enumerator returns above.
  return "invalid message";
}

std::string MessageError::debug() const {
  switch (kind) {
    case Kind::InvalidLength:
      return "InvalidLength";
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(byte) + ")";
    case Kind::InvalidMsgType:
      return "InvalidMsgType(" + std::to_string(byte) + ")";
    case Kind::InvalidMagic:
      return "InvalidMagic";
    case Kind::AuthTooLarge:
      return "AuthTooLarge";
    case Kind::AuthResponseTooLarge:
      return "AuthResponseTooLarge";
    case Kind::EmptyPeerList:
      return "EmptyPeerList";
  }
  return "MessageError";
}

// The token has no length field: it starts at offset 42 (2 header, 4 magic, 36 id) and runs to the
// end, so the largest frame is 42 + 170 = 212 bytes.
Result<Bytes> marshal_auth(const PeerId& own, std::span<const std::uint8_t> token) {
  if (token.size() > kMaxToken) return fail(MessageError::Kind::AuthTooLarge);
  Bytes frame;
  frame.reserve(2 + kAuthMagic.size() + kPeerIdSize + token.size());
  frame.push_back(kVersion);
  frame.push_back(static_cast<std::uint8_t>(MsgType::Auth));
  frame.insert(frame.end(), kAuthMagic.begin(), kAuthMagic.end());
  frame.insert(frame.end(), own.bytes.begin(), own.bytes.end());
  frame.insert(frame.end(), token.begin(), token.end());
  return frame;
}

Result<AuthView> unmarshal_auth(std::span<const std::uint8_t> frame) {
  // This bound covers the fixed-offset reads below. A 42-byte frame passes and gives an empty
  // token; 41 bytes cut the peer id short and fail.
  if (frame.size() <= 41) return fail(MessageError::Kind::InvalidLength);
  if (!std::equal(kAuthMagic.begin(), kAuthMagic.end(), frame.begin() + 2)) {
    return fail(MessageError::Kind::InvalidMagic);
  }
  return AuthView{read_id(frame.data() + 6), frame.subspan(42)};
}

Result<Bytes> marshal_transport(const PeerId& peer, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxTransportPayload) return fail(MessageError::Kind::InvalidLength);
  Bytes frame(2 + kPeerIdSize + payload.size());
  frame[0] = kVersion;
  frame[1] = static_cast<std::uint8_t>(MsgType::Transport);
  std::memcpy(frame.data() + 2, peer.bytes.data(), kPeerIdSize);
  // An empty span may have a null data pointer, which `memcpy` must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(frame.data() + 2 + kPeerIdSize, payload.data(), payload.size());
  return frame;
}

Result<TransportView> unmarshal_transport(std::span<const std::uint8_t> frame) {
  // Exactly 38 bytes is a valid frame with an empty payload. No upper limit is applied here,
  // unlike in `marshal_transport`.
  if (frame.size() < 2 + kPeerIdSize) return fail(MessageError::Kind::InvalidLength);
  return TransportView{read_id(frame.data() + 2), frame.subspan(2 + kPeerIdSize)};
}

Result<Bytes> marshal_auth_response(std::string_view instance_url) {
  // The limit counts the two header bytes, so the longest URL that fits is 8190 bytes.
  if (2 + instance_url.size() > kMaxAuthResponse) {
    return fail(MessageError::Kind::AuthResponseTooLarge);
  }
  Bytes frame;
  frame.reserve(2 + instance_url.size());
  frame.push_back(kVersion);
  frame.push_back(static_cast<std::uint8_t>(MsgType::AuthResponse));
  frame.insert(frame.end(), instance_url.begin(), instance_url.end());
  return frame;
}

namespace {

// Lossy UTF-8 decoding: each maximal invalid subpart becomes U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> in) {
  return utf8::make_valid(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
}

}  // namespace

Result<std::string> unmarshal_auth_response(std::span<const std::uint8_t> frame) {
  // A frame with only its header is refused, so an empty address counts as an error.
  if (frame.size() <= 2) return fail(MessageError::Kind::InvalidLength);
  return decode_utf8_lossy(frame.subspan(2));
}

// `msg_type` is written unchecked; the four wrappers below supply the types that use this layout.
// A full list of 244 ids makes a frame of 2 + 36 * 244 = 8786 bytes, and longer lists must be
// split by the caller.
Result<Bytes> marshal_peer_ids(std::span<const PeerId> ids, std::uint8_t msg_type) {
  if (ids.empty()) return fail(MessageError::Kind::EmptyPeerList);
  if (ids.size() > kMaxPeerIds) return fail(MessageError::Kind::InvalidLength);
  Bytes frame(2 + kPeerIdSize * ids.size());
  frame[0] = kVersion;
  frame[1] = msg_type;
  std::uint8_t* at = frame.data() + 2;
  for (const auto& id : ids) {
    std::memcpy(at, id.bytes.data(), kPeerIdSize);
    at += kPeerIdSize;
  }
  return frame;
}

Result<Bytes> marshal_subscribe_peer_state(std::span<const PeerId> ids) {
  return marshal_peer_ids(ids, static_cast<std::uint8_t>(MsgType::SubscribePeerState));
}
Result<Bytes> marshal_unsubscribe_peer_state(std::span<const PeerId> ids) {
  return marshal_peer_ids(ids, static_cast<std::uint8_t>(MsgType::UnsubscribePeerState));
}
Result<Bytes> marshal_peers_online(std::span<const PeerId> ids) {
  return marshal_peer_ids(ids, static_cast<std::uint8_t>(MsgType::PeersOnline));
}
Result<Bytes> marshal_peers_went_offline(std::span<const PeerId> ids) {
  return marshal_peer_ids(ids, static_cast<std::uint8_t>(MsgType::PeersWentOffline));
}

Result<std::vector<PeerId>> unmarshal_peer_ids(std::span<const std::uint8_t> frame) {
  // The size test comes first because the unsigned subtraction would wrap for shorter frames. 74
  // bytes hold two ids and 75 fail; a bare 2-byte header passes as an empty list, although
  // `marshal_peer_ids` refuses to build one.
  if (frame.size() < 2 || (frame.size() - 2) % kPeerIdSize != 0) {
    return fail(MessageError::Kind::InvalidLength);
  }
  std::vector<PeerId> ids;
  ids.reserve((frame.size() - 2) / kPeerIdSize);
  // Ids keep their frame order, and duplicates are kept too.
  for (std::size_t at = 2; at < frame.size(); at += kPeerIdSize) ids.push_back(read_id(&frame[at]));
  return ids;
}

// The numbers are `MsgType` values. Transport, Close and HealthCheck (3, 4, 5) travel both ways
// and so appear in both lists; a new message type must be added to the list of each side that
// receives it.
Result<MsgType> client_message_type(std::span<const std::uint8_t> frame) {
  return classify(frame, {1, 3, 4, 5, 6, 8, 9});
}

// A client-only type such as Auth fails here as InvalidMsgType(6).
Result<MsgType> server_message_type(std::span<const std::uint8_t> frame) {
  return classify(frame, {2, 3, 4, 5, 7, 10, 11});
}

}  // namespace orvane::relay_client::messages
