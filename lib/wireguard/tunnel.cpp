/*
 * Drives one peer's tunnel without sockets, threads or timers of its own: the caller passes in
 * packets, datagrams and the time, and gets back at most one buffer to send or deliver per call.
 * Outgoing packets go through encapsulate to seal, or wait in queue_ while a handshake runs;
 * incoming datagrams go through decapsulate to a handler by type. Sessions move from next_ to
 * current_ to previous_ as keys are replaced. Deadlines and want_handshake_ are only recorded
 * along the way; update_timers acts on them, and next_timer tells the caller when to call it.
 */
#include "lib/wireguard/tunnel.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "lib/wireguard/messages.h"

namespace wg {

// One set of transport keys with its own send counter and replay window. The counter is the AEAD
// nonce, so it must never be reset or shared while the keys live.
struct Tunnel::Session {
  Session(const SessionKeys& keys, async::SteadyTime now)
      : local_index(keys.local_index),
        peer_index(keys.peer_index),
        initiator(keys.initiator),
        born(now),
        send(keys.send.span()),
        receive(keys.receive.span()) {}

  std::uint32_t local_index;
  std::uint32_t peer_index;
  bool initiator;
  async::SteadyTime born;
  TransportAead send;
  TransportAead receive;
  std::uint64_t send_counter = 0;
  ReplayWindow window;
};

namespace {

// The upper bound of randombytes_uniform is exclusive, so + 1 gives 0 to 333 ms. The spread keeps
// two peers from retrying in step.
async::Duration jitter() {
  return std::chrono::milliseconds(randombytes_uniform(std::uint32_t(kMaxJitter.count()) + 1));
}

// Rounds up to a multiple of 16: 0 stays 0, 1 becomes 16, 17 becomes 32.
std::size_t padded(std::size_t n) {
  return (n + 15) & ~std::size_t{15};
}

// The IP packet's own length, so that padding is cut off; 0 when the packet is not IP.
std::size_t ip_packet_length(std::span<const std::uint8_t> p, Result::Kind& kind) {
  if (p.empty()) return 0;
  const int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    // The total length field counts the header, so less than 20 is malformed. Bytes beyond the
    // total are padding, while a total above the decrypted size means a truncated packet.
    const std::size_t total = std::size_t(p[2]) << 8 | p[3];
    kind = Result::Kind::WriteToTunnelV4;
    return total >= 20 && total <= p.size() ? total : 0;
  }
  if (version == 6 && p.size() >= 40) {
    // The IPv6 length field leaves out the fixed 40-byte header, so it is added here.
    const std::size_t total = 40 + (std::size_t(p[4]) << 8 | p[5]);
    kind = Result::Kind::WriteToTunnelV6;
    return total <= p.size() ? total : 0;
  }
  return 0;
}

bool reached(const std::optional<async::SteadyTime>& at, async::SteadyTime now) {
  return at && now >= *at;
}

}  // namespace

// The peer's key serves the handshake and the outgoing MACs, while incoming MACs are checked by
// the limiter passed in. A persistent keepalive of 0 means off.
Tunnel::Tunnel(TunnelConfig config)
    : mtu_(config.mtu),
      index_source_(std::move(config.index_source)),
      limiter_(std::move(config.rate_limiter)),
      handshake_(config.private_key, config.peer_public, config.preshared),
      cookies_(config.peer_public) {
  if (!limiter_) throw std::invalid_argument("wireguard tunnel needs a rate limiter");
  if (config.persistent_keepalive && *config.persistent_keepalive > 0)
    persistent_keepalive_ = std::chrono::seconds(*config.persistent_keepalive);
}

Tunnel::~Tunnel() = default;

bool Tunnel::index_in_use(std::uint32_t index) const {
  for (const auto* s : {current_.get(), next_.get(), previous_.get()}) {
    if (s != nullptr && s->local_index == index) return true;
  }
  // An empty optional compares unequal to any index, so no separate check is needed.
  return handshake_.pending_index() == index || last_response_index_ == index;
}

std::uint32_t Tunnel::next_local_index() {
  // At most five indices are in use, so a random draw almost never repeats; the bound only
  // catches an injected source that keeps repeating itself.
  for (int attempt = 0; attempt < 1024; ++attempt) {
    // The source supplied in the config is used if there is one, otherwise libsodium's random
    // generator.
    const std::uint32_t index = index_source_ ? index_source_() : randombytes_random();
    if (!index_in_use(index)) return index;
  }
  throw std::logic_error("wireguard session index source repeats indices in use");
}

std::optional<async::Duration> Tunnel::time_since_last_handshake(const Now& now) const {
  // A clock behind the recorded handshake gives no answer rather than a negative duration.
  if (!last_handshake_ || now.steady < *last_handshake_) return std::nullopt;
  return now.steady - *last_handshake_;
}

Tunnel::Session* Tunnel::usable_current(const Now& now) {
  return can_send(now) ? current_.get() : nullptr;
}

// Age and message count both end a session's use for sending: at 180 seconds, or once the counter
// reaches kRejectAfterMessages. The session object stays in place; callers simply see no usable
// one.
bool Tunnel::can_send(const Now& now) const {
  return current_ && now.steady - current_->born < kRejectAfterTime &&
         current_->send_counter < kRejectAfterMessages;
}

// Includes next_ and previous_, so packets that cross a key change, in either order, still find
// their keys.
Tunnel::Session* Tunnel::find_session(std::uint32_t local_index) {
  for (auto* s : {current_.get(), next_.get(), previous_.get()}) {
    if (s != nullptr && s->local_index == local_index) return s;
  }
  return nullptr;
}

// Anything sent does the job of a pending keepalive. Data also starts a 15-second wait for any
// reply, counted from the first unanswered packet, so later sends do not push it back.
void Tunnel::after_send(bool data, const Now& now) {
  keepalive_at_.reset();
  last_traversal_ = now.steady;
  if (data && !new_handshake_at_)
    new_handshake_at_ = now.steady + kKeepaliveTimeout + kRekeyTimeout;
}

// Any authenticated message shows the peer is alive and cancels that wait. Data received must be
// answered within 10 seconds, by a keepalive if nothing else is sent.
void Tunnel::after_receive(bool data, const Now& now) {
  new_handshake_at_.reset();
  last_traversal_ = now.steady;
  if (data && !keepalive_at_) keepalive_at_ = now.steady + kKeepaliveTimeout;
}

Result Tunnel::seal(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                    const Now& now) {
  std::size_t body = padded(packet.size());
  // Padding must not take the body past the MTU: with an MTU of 1420, a 1418-byte packet pads to
  // 1420, not 1424. A packet larger than the MTU keeps its full padding, so body is never below
  // its size.
  if (mtu_ && packet.size() <= *mtu_) body = std::min(body, *mtu_);
  const std::size_t total = kDataHeaderLen + body + kTagLen;
  // Checked before the counter is taken, so a failed call changes nothing and can be repeated with
  // a larger buffer.
  if (out.size() < total) return Result::fail(Error::DestinationBufferTooSmall);
  std::uint8_t* p = out.data();
  store_le32(p, kTypeData);
  store_le32(p + kDataReceiver, s.peer_index);
  const std::uint64_t counter = s.send_counter++;
  store_le64(p + kDataCounter, counter);
  // memmove, because packet may already lie inside out. The body is then encrypted in place.
  if (!packet.empty()) std::memmove(p + kDataHeaderLen, packet.data(), packet.size());
  std::memset(p + kDataHeaderLen + packet.size(), 0, body - packet.size());
  s.send.seal(counter, {p + kDataHeaderLen, body}, {}, p + kDataHeaderLen);

  stats_.tx_bytes += total;
  after_send(!packet.empty(), now);
  // Only the initiator renews by age, which keeps both sides from starting a handshake at the same
  // moment; the message limit applies to either side. The current session carries on until the new
  // one is installed.
  const bool old = s.initiator && now.steady - s.born >= kRekeyAfterTime;
  if ((old || s.send_counter >= kRekeyAfterMessages) && !handshake_.initiation_pending())
    want_handshake_ = true;
  return Result::network(total);
}

Result Tunnel::start_handshake(std::span<std::uint8_t> out, const Now& now) {
  if (out.size() < kInitiationLen) return Result::fail(Error::DestinationBufferTooSmall);
  // Runs again for each retry, with a new index and ephemeral key, so only the latest initiation
  // can be answered.
  handshake_.create_initiation(next_local_index(), now.wall, out);
  cookies_.add_macs(out.first(kInitiationLen), now.steady);
  // Set by the first try only, so the 90-second limit in update_timers covers the whole series of
  // retries.
  if (!attempt_started_) attempt_started_ = now.steady;
  retry_at_ = now.steady + kRekeyTimeout + jitter();
  want_handshake_ = false;
  last_traversal_ = now.steady;
  keepalive_at_.reset();
  return Result::network(kInitiationLen);
}

Result Tunnel::format_handshake_initiation(std::span<std::uint8_t> out, bool force_resend,
                                           const Now& now) {
  // A pending handshake already has its own retry timer, so ordinary traffic does not send another
  // initiation.
  if (handshake_.initiation_pending() && !force_resend) return Result::done();
  return start_handshake(out, now);
}

Result Tunnel::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                           const Now& now) {
  if (Session* s = usable_current(now)) return seal(*s, packet, out, now);
  // An empty packet asks for a keepalive; with no session it still starts a handshake but has
  // nothing to queue.
  if (!packet.empty()) {
    // A full queue drops its oldest packet to make room for the newest.
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.emplace_back(packet.begin(), packet.end());
  }
  return format_handshake_initiation(out, false, now);
}

Result Tunnel::release_queued(std::span<std::uint8_t> out, const Now& now) {
  Session* s = usable_current(now);
  if (s == nullptr || queue_.empty()) return Result::done();
  Result r = seal(*s, queue_.front(), out, now);
  // Removed only once it has been written, so a buffer that is too small does not lose the packet.
  if (r.kind == Result::Kind::WriteToNetwork) queue_.pop_front();
  return r;
}

Result Tunnel::decapsulate(std::span<const std::uint8_t> source,
                           std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                           const Now& now) {
  // An empty datagram is the caller's way to drain the queue: it repeats the call until the result
  // is Done.
  if (datagram.empty()) return release_queued(out, now);
  if (datagram.size() < 4) return Result::fail(Error::IncorrectPacketLength);
  const std::uint32_t type = load_le32(datagram.data());
  switch (type) {
    case kTypeInitiation:
      // Handshake messages have one exact size. The handlers and Handshake read fixed offsets
      // without further checks, so these tests must come first.
      if (datagram.size() != kInitiationLen) return Result::fail(Error::IncorrectPacketLength);
      return handle_initiation(source, datagram, out, now);
    case kTypeResponse:
      if (datagram.size() != kResponseLen) return Result::fail(Error::IncorrectPacketLength);
      return handle_response(source, datagram, out, now);
    case kTypeCookieReply:
      if (datagram.size() != kCookieReplyLen) return Result::fail(Error::IncorrectPacketLength);
      return handle_cookie(datagram, now);
    case kTypeData:
      // Data varies in length but has at least a header and a tag, which keeps the subtraction of
      // kTagLen in handle_data from wrapping.
      if (datagram.size() < kDataOverhead) return Result::fail(Error::IncorrectPacketLength);
      return handle_data(datagram, out, now);
    default:
      return Result::fail(Error::WrongPacketType);
  }
}

// Cheap checks before any key agreement. An empty result means go on; otherwise the Result is the
// final answer, either an error or a cookie reply.
std::optional<Result> Tunnel::screen_handshake(std::span<const std::uint8_t> source,
                                               std::span<const std::uint8_t> msg,
                                               std::span<std::uint8_t> out, const Now& now) {
  // Messages with a bad MAC1 are not counted, so noise that does not know our public key cannot
  // push the limiter into its loaded state.
  if (!limiter_->mac1_valid(msg)) return Result::fail(Error::InvalidMac);
  if (!limiter_->count_and_check_load(now.steady)) return std::nullopt;
  if (limiter_->mac2_valid(msg, source, now.steady)) return std::nullopt;
  if (out.size() < kCookieReplyLen) return Result::fail(Error::DestinationBufferTooSmall);
  // Offset 4 holds the sender index in both the initiation and the response, and the reply goes
  // back to that index.
  limiter_->write_cookie_reply(msg, load_le32(msg.data() + 4), source, now.steady,
                               out.first<kCookieReplyLen>());
  return Result::network(kCookieReplyLen);
}

Result Tunnel::handle_initiation(std::span<const std::uint8_t> source,
                                 std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                                 const Now& now) {
  // Tested before consume_initiation, which records the timestamp: failing afterwards would make
  // the same initiation look like a replay.
  if (out.size() < kResponseLen) return Result::fail(Error::DestinationBufferTooSmall);
  if (auto stop = screen_handshake(source, msg, out, now)) return *stop;
  if (auto ok = handshake_.consume_initiation(msg); !ok) return Result::fail(ok.error());
  SessionKeys keys = handshake_.create_response(next_local_index(), out);
  // Remembered apart from next_, because a cookie reply may name the index of this response.
  last_response_index_ = keys.local_index;
  cookies_.add_macs(out.first(kResponseLen), now.steady);
  // Not usable for sending until the initiator proves it holds the keys.
  next_ = std::make_unique<Session>(keys, now.steady);
  last_derived_ = now.steady;
  after_receive(false, now);
  last_traversal_ = now.steady;
  return Result::network(kResponseLen);
}

void Tunnel::install_session(std::unique_ptr<Session> session, const Now& now) {
  // The old current session becomes previous_, where it can still decrypt late packets, and the
  // one before it is destroyed.
  previous_ = std::move(current_);
  current_ = std::move(session);
  last_handshake_ = now.steady;
  want_handshake_ = false;
}

Result Tunnel::handle_response(std::span<const std::uint8_t> source,
                               std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                               const Now& now) {
  if (auto stop = screen_handshake(source, msg, out, now)) return *stop;
  auto keys = handshake_.consume_response(msg);
  if (!keys) return Result::fail(keys.error());
  // As initiator the session is usable at once, since the response has proved that the peer holds
  // the keys.
  install_session(std::make_unique<Session>(*keys, now.steady), now);
  last_derived_ = now.steady;
  attempt_started_.reset();
  retry_at_.reset();
  after_receive(false, now);
  // Confirms the session to the responder: the first waiting packet, or a keepalive.
  if (!queue_.empty()) {
    Result r = release_queued(out, now);
    if (r.kind != Result::Kind::Done) return r;
  }
  // Reached with an empty queue, or when the new session could not release anything from it.
  return seal(*current_, {}, out, now);
}

Result Tunnel::handle_cookie(std::span<const std::uint8_t> msg, const Now& now) {
  const std::uint32_t receiver = load_le32(msg.data() + kCookieReceiver);
  // We may have sent either an initiation or a response, and a cookie reply can answer either of
  // them.
  if (receiver != handshake_.pending_index() && receiver != last_response_index_)
    return Result::fail(Error::WrongIndex);
  if (!cookies_.consume_reply(msg, now.steady)) return Result::fail(Error::InvalidMac);
  return Result::done();
}

Result Tunnel::handle_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                           const Now& now) {
  Session* s = find_session(load_le32(msg.data() + kDataReceiver));
  if (s == nullptr) return Result::fail(Error::WrongIndex);
  if (now.steady - s->born >= kRejectAfterTime) return Result::fail(Error::ConnectionExpired);
  const std::uint64_t counter = load_le64(msg.data() + kDataCounter);
  if (counter >= kRejectAfterMessages) return Result::fail(Error::InvalidCounter);
  // An early look that spares decrypting duplicates. The window itself moves only after open has
  // succeeded.
  if (!s->window.may_accept(counter)) return Result::fail(Error::DuplicateCounter);
  const auto sealed = msg.subspan(kDataHeaderLen);
  const std::size_t plain_len = sealed.size() - kTagLen;
  // Needs room for the padded plaintext, not just for the IP packet inside it.
  if (out.size() < plain_len) return Result::fail(Error::DestinationBufferTooSmall);
  if (!s->receive.open(counter, sealed, {}, out.data())) return Result::fail(Error::InvalidAeadTag);
  (void)s->window.accept(counter);
  stats_.rx_bytes += msg.size();

  // The first data message that opens under next_ proves that the initiator has the keys. Moving
  // the pointer does not move the Session, so s stays valid for the tests below.
  if (s == next_.get()) install_session(std::move(next_), now);
  // From 180 - 10 - 5 = 165 seconds on, receiving also triggers renewal, so a side that mostly
  // receives gets new keys before these are refused.
  if (s->initiator && s == current_.get() &&
      now.steady - s->born >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
      !handshake_.initiation_pending())
    want_handshake_ = true;
  after_receive(plain_len > 0, now);
  // A keepalive ends here: it has updated the timers and the window but delivers nothing.
  if (plain_len == 0) return Result::done();
  Result::Kind kind = Result::Kind::Err;
  const std::size_t len = ip_packet_length({out.data(), plain_len}, kind);
  if (len == 0) {
    // The plaintext was already written to the caller's buffer, so it is wiped before the packet
    // is refused.
    sodium_memzero(out.data(), plain_len);
    return Result::fail(Error::InvalidPacket);
  }
  return {kind, len, {}};
}

// Drops keys, handshake state, waiting packets and deadlines. Clearing last_derived_ makes
// update_timers report the expiry once rather than on each call.
void Tunnel::expire_everything() {
  current_.reset();
  previous_.reset();
  next_.reset();
  handshake_.clear();
  queue_.clear();
  last_response_index_.reset();
  attempt_started_.reset();
  retry_at_.reset();
  keepalive_at_.reset();
  new_handshake_at_.reset();
  last_derived_.reset();
  want_handshake_ = false;
}

// Returns the earliest deadline, or nothing when no timer is set. A deadline may lie in the past,
// which means update_timers is due now. Any condition changed there must be changed here too, or
// the caller wakes too late or spins.
std::optional<async::SteadyTime> Tunnel::next_timer(const Now& now) const {
  std::optional<async::SteadyTime> at;
  auto take = [&at](async::SteadyTime t) {
    if (!at || t < *at) at = t;
  };
  // The same conditions as update_timers, each at the instant it becomes true.
  if (last_derived_) take(*last_derived_ + 3 * kRejectAfterTime);
  const bool pending = handshake_.initiation_pending();
  if (pending && retry_at_) take(*retry_at_);
  if (!pending && want_handshake_) take(now.steady);
  if (!pending && new_handshake_at_) take(*new_handshake_at_);
  const bool usable = can_send(now);
  if (usable && !queue_.empty()) take(now.steady);
  if (usable && keepalive_at_) take(*keepalive_at_);
  if (persistent_keepalive_ && (usable || !pending))
    take(last_traversal_ ? *last_traversal_ + *persistent_keepalive_ : now.steady);
  return at;
}

// Performs the first action that is due and returns, so several may need several calls. The order
// matters: expiry comes before anything that would use old keys, and handshakes come before queued
// data and keepalives.
Result Tunnel::update_timers(std::span<std::uint8_t> out, const Now& now) {
  // 540 seconds after the last keys were derived, three times the life of a session.
  if (last_derived_ && now.steady - *last_derived_ >= 3 * kRejectAfterTime) {
    expire_everything();
    return Result::fail(Error::ConnectionExpired);
  }
  if (handshake_.initiation_pending() && reached(retry_at_, now.steady)) {
    // Retries run about every 5 seconds until 90 have passed since the first. Giving up leaves any
    // existing sessions alone.
    if (attempt_started_ && now.steady - *attempt_started_ >= kRekeyAttemptTime) {
      // Give up: what waited for this handshake is dropped.
      handshake_.clear();
      queue_.clear();
      attempt_started_.reset();
      retry_at_.reset();
      new_handshake_at_.reset();
      return Result::done();
    }
    return start_handshake(out, now);
  }
  if (want_handshake_ && !handshake_.initiation_pending()) return start_handshake(out, now);
  if (reached(new_handshake_at_, now.steady) && !handshake_.initiation_pending()) {
    // Cleared first, so the same silence does not start another handshake after this one.
    new_handshake_at_.reset();
    return start_handshake(out, now);
  }
  Session* s = usable_current(now);
  if (s != nullptr && !queue_.empty()) return release_queued(out, now);
  if (s != nullptr && reached(keepalive_at_, now.steady)) return seal(*s, {}, out, now);
  if (persistent_keepalive_ &&
      (!last_traversal_ || now.steady - *last_traversal_ >= *persistent_keepalive_)) {
    // A persistent keepalive needs a session; without one it starts a handshake, unless one is
    // already pending.
    if (s != nullptr) return seal(*s, {}, out, now);
    if (!handshake_.initiation_pending()) return start_handshake(out, now);
  }
  return Result::done();
}

}  // namespace wg
