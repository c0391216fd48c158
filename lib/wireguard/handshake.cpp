/*
 * Runs both sides of the handshake as a chain of key derivations over a chaining key and a
 * transcript hash. Each public key, sealed field and Diffie-Hellman result is mixed in, in message
 * order, and both sides must repeat the same order or the next aead_open fails. As initiator,
 * create_initiation stores a State that consume_response turns into SessionKeys; as responder,
 * consume_initiation stores one that create_response uses up. The two states are separate, so both
 * roles can be in progress at once. Message sizes are for the caller to check, except in
 * initiator_static.
 */
#include "lib/wireguard/handshake.h"

#include <cstring>

#include "lib/wireguard/messages.h"

namespace wg {
namespace {

std::span<const std::uint8_t> label_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Moves a digest into a Key and wipes the source, so that no second copy of a derived secret stays
// on the stack.
void assign(Key& dst, Hash& src) {
  std::memcpy(dst.data(), src.data(), 32);
  secret::wipe(src.data(), src.size());
}

// Replaces h with HASH(h || data), so the hash depends on everything mixed in so far and on its
// order.
void mix_hash(Key& h, std::span<const std::uint8_t> data) {
  Hash out = hash(h.span(), data);
  assign(h, out);
}

// In this and the two variants below, the first output becomes the new chaining key and the others
// are handed out as keys. The old chaining key is overwritten, so earlier steps cannot be
// recomputed from later state.
void kdf1(Key& ck, std::span<const std::uint8_t> input) {
  Hash a;
  Hash* outs[] = {&a};
  kdf(ck.span(), input, outs);
  assign(ck, a);
}

void kdf2(Key& ck, Key& k, std::span<const std::uint8_t> input) {
  Hash a, b;
  Hash* outs[] = {&a, &b};
  kdf(ck.span(), input, outs);
  assign(ck, a);
  assign(k, b);
}

void kdf3(Key& ck, Key& t, Key& k, std::span<const std::uint8_t> input) {
  Hash a, b, c;
  Hash* outs[] = {&a, &b, &c};
  kdf(ck.span(), input, outs);
  assign(ck, a);
  assign(t, b);
  assign(k, c);
}

// Computed once, on first use. The value serves both as the first chaining key and as the start of
// the transcript hash.
const Key& construction_hash() {
  static const Key h = [] {
    Key k;
    Hash c = hash(label_bytes(kConstruction));
    assign(k, c);
    return k;
  }();
  return h;
}

// The responder's static key goes in before any message, so an initiation made for another key
// fails at its first aead_open.
Key initial_hash_for(const PublicKey& responder) {
  Key h = construction_hash();
  mix_hash(h, label_bytes(kIdentifier));
  mix_hash(h, responder);
  return h;
}

std::span<const std::uint8_t, 32> pub_span(const std::uint8_t* p) {
  return std::span<const std::uint8_t, 32>(p, 32);
}

// The steps of an initiation that the responder repeats, up to the decrypted static key.
struct InitiationOpen {
  Key chaining;
  Key hash;
  PublicKey initiator_static{};
};

// Needs a full-length initiation. It touches no Handshake state, which lets both
// consume_initiation and the static initiator_static use it; the result says who claims to be
// calling, while the timestamp field is still unchecked.
std::optional<InitiationOpen> open_initiation_static(const PrivateKey& own_private,
                                                     const Key& own_initial_hash,
                                                     std::span<const std::uint8_t> msg) {
  InitiationOpen st;
  st.chaining = construction_hash();
  st.hash = own_initial_hash;
  const auto eph = pub_span(msg.data() + kInitEphemeral);
  kdf1(st.chaining, eph);
  mix_hash(st.hash, eph);
  Key shared;
  if (!dh(own_private, eph, shared.mutable_span())) return std::nullopt;
  Key k;
  kdf2(st.chaining, k, shared.span());
  // Nonce 0 is used for each handshake field because each key k seals just one of them. The 48
  // bytes are the 32-byte static key plus its tag, and the transcript hash is the associated data.
  if (!aead_open(k.span(), 0, msg.subspan(kInitStatic, 48), st.hash.span(),
                 st.initiator_static.data()))
    return std::nullopt;
  mix_hash(st.hash, msg.subspan(kInitStatic, 48));
  return st;
}

}  // namespace

// Encodes 2^62 plus the seconds in 8 big-endian bytes, then the nanoseconds in 4. One second and 5
// ns after the epoch gives 40 00 00 00 00 00 00 01 00 00 00 05.
Tai64n tai64n(async::WallTime now) {
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const std::uint64_t label = (std::uint64_t{1} << 62) + std::uint64_t(secs.count());
  const std::uint32_t ns = std::uint32_t(nanos.count());
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(ns >> (24 - 8 * i));
  return out;
}

// Does the work that is the same for each handshake with this peer: the static-static secret and
// the starting hash for either direction. initial_hash_ has the peer as responder,
// peer_initial_hash_ has us. The initialisers rely on own_public_ being declared before
// peer_initial_hash_.
Handshake::Handshake(const PrivateKey& own_private, const PublicKey& peer_public,
                     const std::optional<Key>& preshared)
    : own_private_(own_private),
      own_public_(public_key_of(own_private)),
      peer_public_(peer_public),
      preshared_(preshared.value_or(Key{})),
      initial_hash_(initial_hash_for(peer_public)),
      peer_initial_hash_(initial_hash_for(own_public_)) {
  static_static_valid_ = dh(own_private_, peer_public_, static_static_.mutable_span());
}

std::optional<std::uint32_t> Handshake::pending_index() const {
  if (!initiator_) return std::nullopt;
  return initiator_->local_index;
}

void Handshake::clear() {
  initiator_.reset();
  responder_.reset();
}

// out must hold at least kInitiationLen bytes. A pending initiation is replaced, so a response to
// the older one no longer matches.
void Handshake::create_initiation(std::uint32_t local_index, async::WallTime now,
                                  std::span<std::uint8_t> out) {
  State st;
  st.local_index = local_index;
  st.chaining = construction_hash();
  st.hash = initial_hash_;
  KeyPair eph = generate_keypair();
  st.ephemeral = eph.private_key;

  // Clears the reserved bytes after the type and the MAC fields, which the caller fills in last.
  std::memset(out.data(), 0, kInitiationLen);
  store_le32(out.data(), kTypeInitiation);
  store_le32(out.data() + kInitSender, local_index);
  std::memcpy(out.data() + kInitEphemeral, eph.public_key.data(), 32);
  kdf1(st.chaining, eph.public_key);
  mix_hash(st.hash, eph.public_key);

  Key shared, k;
  // A low-order peer key leaves the shared secret zero; the peer then refuses the message.
  (void)dh(st.ephemeral, peer_public_, shared.mutable_span());
  kdf2(st.chaining, k, shared.span());
  aead_seal(k.span(), 0, own_public_, st.hash.span(), out.data() + kInitStatic);
  mix_hash(st.hash, out.subspan(kInitStatic, 48));

  // The second key also depends on both static keys, so a timestamp that opens shows that the
  // sender holds the private key for the static key it sent.
  kdf2(st.chaining, k, static_static_.span());
  const Tai64n ts = tai64n(now);
  aead_seal(k.span(), 0, ts, st.hash.span(), out.data() + kInitTimestamp);
  mix_hash(st.hash, out.subspan(kInitTimestamp, 28));
  initiator_ = std::move(st);
}

tl::expected<SessionKeys, Error> Handshake::consume_response(std::span<const std::uint8_t> msg) {
  if (!initiator_) return tl::unexpected(Error::UnexpectedPacket);
  if (load_le32(msg.data() + kRespReceiver) != initiator_->local_index)
    return tl::unexpected(Error::WrongIndex);
  // Works on a copy, so a forged response that fails below leaves the real one still able to
  // complete the handshake.
  State st = *initiator_;
  const auto eph = pub_span(msg.data() + kRespEphemeral);
  kdf1(st.chaining, eph);
  mix_hash(st.hash, eph);
  Key shared;
  if (!dh(st.ephemeral, eph, shared.mutable_span())) return tl::unexpected(Error::WrongKey);
  kdf1(st.chaining, shared.span());
  if (!dh(own_private_, eph, shared.mutable_span())) return tl::unexpected(Error::WrongKey);
  kdf1(st.chaining, shared.span());
  Key t, k;
  // The preshared key enters here. Without one it is a default Key, and the same steps run on both
  // sides.
  kdf3(st.chaining, t, k, preshared_.span());
  mix_hash(st.hash, t.span());
  // The plaintext has length zero; the array only provides a valid pointer.
  std::uint8_t empty[1];
  if (!aead_open(k.span(), 0, msg.subspan(kRespEmpty, 16), st.hash.span(), empty))
    return tl::unexpected(Error::InvalidAeadTag);

  SessionKeys keys;
  // The first output, left in the chaining key, is the initiator's sending key and the second its
  // receiving key. create_response assigns them the other way round.
  kdf2(st.chaining, keys.receive, {});
  keys.send = st.chaining;
  keys.local_index = st.local_index;
  keys.peer_index = load_le32(msg.data() + kRespSender);
  keys.initiator = true;
  initiator_.reset();
  return keys;
}

tl::expected<void, Error> Handshake::consume_initiation(std::span<const std::uint8_t> msg) {
  auto opened = open_initiation_static(own_private_, peer_initial_hash_, msg);
  if (!opened) return tl::unexpected(Error::InvalidAeadTag);
  // The message may open correctly and still come from a different static key than the one this
  // object was built for.
  if (!secret::equal(opened->initiator_static, peer_public_) || !static_static_valid_)
    return tl::unexpected(Error::WrongKey);
  State st;
  st.chaining = opened->chaining;
  st.hash = opened->hash;
  Key k;
  kdf2(st.chaining, k, static_static_.span());
  Tai64n ts;
  if (!aead_open(k.span(), 0, msg.subspan(kInitTimestamp, 28), st.hash.span(), ts.data()))
    return tl::unexpected(Error::InvalidAeadTag);
  // TAI64N is big-endian, so byte order is time order; a replayed initiation is refused.
  if (std::memcmp(ts.data(), last_timestamp_.data(), ts.size()) <= 0)
    return tl::unexpected(Error::WrongTai64nTimestamp);
  mix_hash(st.hash, msg.subspan(kInitTimestamp, 28));
  // create_response needs this for its first Diffie-Hellman step.
  std::memcpy(st.peer_ephemeral.data(), msg.data() + kInitEphemeral, 32);
  st.peer_index = load_le32(msg.data() + kInitSender);
  // Moved forward only after the timestamp has authenticated, so a forged message cannot block
  // later genuine ones.
  last_timestamp_ = ts;
  responder_ = std::move(st);
  return {};
}

// Requires a preceding successful consume_initiation, since the held state is dereferenced
// unchecked, and out of at least kResponseLen bytes. The state is taken out first, so one
// initiation gets one response.
SessionKeys Handshake::create_response(std::uint32_t local_index, std::span<std::uint8_t> out) {
  State st = std::move(*responder_);
  responder_.reset();
  std::memset(out.data(), 0, kResponseLen);
  store_le32(out.data(), kTypeResponse);
  store_le32(out.data() + kRespSender, local_index);
  store_le32(out.data() + kRespReceiver, st.peer_index);
  KeyPair eph = generate_keypair();
  std::memcpy(out.data() + kRespEphemeral, eph.public_key.data(), 32);
  kdf1(st.chaining, eph.public_key);
  mix_hash(st.hash, eph.public_key);
  // The two results below can be ignored: consume_initiation already refused a low-order ephemeral
  // or static key from the peer.
  Key shared;
  (void)dh(eph.private_key, st.peer_ephemeral, shared.mutable_span());
  kdf1(st.chaining, shared.span());
  (void)dh(eph.private_key, peer_public_, shared.mutable_span());
  kdf1(st.chaining, shared.span());
  Key t, k;
  kdf3(st.chaining, t, k, preshared_.span());
  mix_hash(st.hash, t.span());
  aead_seal(k.span(), 0, {}, st.hash.span(), out.data() + kRespEmpty);

  SessionKeys keys;
  kdf2(st.chaining, keys.send, {});
  keys.receive = st.chaining;
  keys.local_index = local_index;
  keys.peer_index = st.peer_index;
  keys.initiator = false;
  return keys;
}

// Lets a caller find out which peer an initiation is from before it has chosen a Handshake. The
// timestamp is not opened, so a replayed message also yields a key.
std::optional<PublicKey> Handshake::initiator_static(const PrivateKey& own_private,
                                                     std::span<const std::uint8_t> message) {
  if (message.size() != kInitiationLen || load_le32(message.data()) != kTypeInitiation)
    return std::nullopt;
  auto opened =
      open_initiation_static(own_private, initial_hash_for(public_key_of(own_private)), message);
  if (!opened) return std::nullopt;
  return opened->initiator_static;
}

}  // namespace wg
