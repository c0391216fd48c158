/*
 * Carries one TURN allocation from connecting to closed over UDP, TCP, TLS or DTLS, acting only
 * when a caller passes in bytes or the current time. Inbound bytes are stripped of encryption and
 * framing, fed to the TURN engine, and the engine's events then move the state; outbound messages
 * are pulled from the engine and put on the wire. Engine and wire live and die together in live_,
 * and a failure at almost any step can drop them, so code tests live_ again after such a step.
 * After feeding in input, callers need the next wake time from poll() or drive() to keep timers
 * running.
 */
#include "core/virarov/peer/turn/turn_allocation.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "lib/stun/message.h"

namespace orvane::virarov::peer::turn {
namespace {

using Kind = TurnState::Kind;
std::atomic<std::uint64_t> g_next_generation{1};

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Connecting:
      return "Connecting";
    case Kind::Allocating:
      return "Allocating";
    case Kind::Ready:
      return "Ready";
    case Kind::Closing:
      return "Closing";
    case Kind::Closed:
      return "Closed";
    case Kind::Failed:
      return "Failed";
  }
  return "Unknown";
}

std::optional<stun::SocketAddress> local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return stun::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

// A bare 20-byte STUN header: the message type, a length left at zero because there are no
// attributes, the magic cookie, and a 12-byte transaction ID. An indication gets no response, so
// the ID is not kept.
std::vector<std::uint8_t> binding_indication() {
  std::vector<std::uint8_t> m(20, 0);
  m[1] = 0x11;
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  // Without random bytes a process-wide counter fills the first 8 ID bytes, low byte first, so
  // that successive indications still differ: 258 gives 2, 1, 0 and so on.
  if (::getrandom(m.data() + 8, 12, 0) != 12) {
    static std::atomic<std::uint64_t> fallback{0};
    const auto v = fallback.fetch_add(1);
    for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  return m;
}

// The error code of an Allocate error response, when the message is one.
std::optional<std::uint16_t> allocate_error_of(std::span<const std::uint8_t> message) {
  // STUN messages have the top two bits of the first byte clear; 0x40 and above is channel data,
  // which is not worth parsing.
  if (message.empty() || message[0] >= 0x40) return std::nullopt;
  auto parsed = stun::Message::parse(message);
  if (!parsed || !parsed->is(stun::method::kAllocate, stun::Class::Error)) return std::nullopt;
  if (auto code = parsed->error_code()) return code->code;
  return std::nullopt;
}

// An absent time means no deadline, so the other one wins; the result is absent only when both
// are.
template <class T>
std::optional<T> earlier(std::optional<T> a, std::optional<T> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// Compares just the fields that carry meaning for the kind. Two Ready states with the same relayed
// address but generations 3 and 4 differ, so poll() reports the second as a change.
bool operator==(const TurnState& a, const TurnState& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Kind::Ready) return a.relayed == b.relayed && a.generation == b.generation;
  if (a.kind == Kind::Failed) return a.failure == b.failure;
  return true;
}

// Leaves the relayed address out of the log text; the ".." marks the omission.
std::string log_form(const TurnState& s) {
  if (s.kind == Kind::Ready) return fmt::format("Ready {{ generation: {}, .. }}", s.generation);
  if (s.kind == Kind::Failed) return fmt::format("Failed({})", to_string(s.failure));
  return std::string(kind_name(s.kind));
}

std::string log_form(const RelayedData& d) {
  return fmt::format("RelayedData {{ len: {}, .. }}", d.payload.size());
}

std::string_view to_string(TurnSendError e) {
  return e == TurnSendError::NotReady ? kTurnNotReadyText
                                      : "TURN permission for the peer is still pending";
}

std::string log_form(const TurnAllocation&) {
  return "TurnAllocation { .. }";
}

std::uint64_t next_turn_generation() {
  return g_next_generation.fetch_add(1);
}

TurnAllocation::TurnAllocation(const model::TurnServerConfig& config, std::uint64_t generation,
                               TurnInstant now)
    : created_at_(now),
      last_send_(now),
      server_(config.server),
      url_id_(config.url_id),
      generation_(generation) {}

TurnAllocation::~TurnAllocation() {
  // release() empties live_, so a wire that was already closed is not closed a second time here.
  if (live_) close_wire(live_->wire);
}

TurnAllocation TurnAllocation::start(const model::TurnServerConfig& config,
                                     const ProtectHook& protect, TurnInstant now) {
  return start_with_generation(config, next_turn_generation(), protect, now);
}

TurnAllocation TurnAllocation::start_with_generation(const model::TurnServerConfig& config,
                                                     std::uint64_t generation,
                                                     const ProtectHook& protect, TurnInstant now) {
  TurnAllocation a(config, generation, now);
  ::turn::Config engine{config.username, config.password};
  // Used only before live_ is filled, so a failed start holds no wire. The explicit move is
  // required: the captured allocation is not a local of the lambda, and the type cannot be copied.
  auto fail = [&a](TurnFailure f) {
    a.state_ = TurnState::failed(f);
    return std::move(a);
  };
  switch (config.transport) {
    case model::TurnTransport::Udp: {
      auto fd = open_udp(config.server, protect);
      if (!fd) return fail(fd.error());
      auto local = local_address(fd->get());
      if (!local) return fail(TurnFailure::Bind);
      ::turn::Client client(::turn::Framing::Datagram, *local, config.server, std::move(engine),
                            {});
      a.live_.emplace(Live{std::move(client), UdpWire{std::move(*fd)}, *local});
      // UDP has no connection to set up, so it skips Connecting and needs no connect deadline.
      a.state_ = TurnState::of(Kind::Allocating);
      break;
    }
    case model::TurnTransport::Tcp:
    case model::TurnTransport::Tls: {
      std::optional<tls::TlsClient> tls_client;
      if (config.transport == model::TurnTransport::Tls) {
        auto name = tls::ServerName::parse(config.host);
        if (!name) return fail(TurnFailure::TlsConfig);
        tl::expected<tls::ClientConfig, tls::Error> custom = tl::unexpected(tls::Error::Config);
        // Points at the shared web PKI configuration, or at custom when the server has its own
        // roots. custom is declared outside the inner block so that it outlives the pointer's use.
        const tl::expected<tls::ClientConfig, tls::Error>* cfg = &web_pki_tls_config();
        if (!config.tls_roots.is_web_pki()) {
          auto store = root_store(config.tls_roots);
          if (!store) return fail(TurnFailure::TlsConfig);
          custom = config_for(*store);
          cfg = &custom;
        }
        if (!*cfg) return fail(TurnFailure::TlsConfig);
        auto client = tls::TlsClient::create(**cfg, *name);
        if (!client) return fail(TurnFailure::TlsConfig);
        tls_client.emplace(std::move(*client));
      }
      // For plain TCP tls_client is still empty, and later code tells the two stream kinds apart
      // by that.
      auto wire = open_stream(config.server, std::move(tls_client), protect);
      if (!wire) return fail(wire.error());
      // A stream carries on with a default address when its local one is unknown, whereas the
      // datagram transports fail with Bind.
      const auto local = local_address((*wire)->stream.get()).value_or(stun::SocketAddress{});
      ::turn::Client client(::turn::Framing::Stream, local, config.server, std::move(engine), {});
      a.live_.emplace(Live{std::move(client), std::move(*wire), local});
      a.state_ = TurnState::of(Kind::Connecting);
      a.connect_deadline_ = now + kConnectTimeout;
      break;
    }
    case model::TurnTransport::Dtls: {
      auto store = root_store(config.tls_roots);
      // There is no web PKI shortcut on this path: the roots are always loaded, and an empty store
      // fails before a socket is opened.
      if (!store || store->empty()) return fail(TurnFailure::TlsConfig);
      auto name = tls::ServerName::parse(config.host);
      if (!name) return fail(TurnFailure::TlsConfig);
      auto cfg = config_for(*store, tls::Protocol::Dtls);
      if (!cfg) return fail(TurnFailure::TlsConfig);
      auto fd = open_udp(config.server, protect);
      if (!fd) return fail(fd.error());
      auto local = local_address(fd->get());
      if (!local) return fail(TurnFailure::Bind);
      auto client = tls::DtlsClient::create(*cfg, *name, now);
      if (!client) return fail(TurnFailure::TlsConfig);
      auto wire = std::make_unique<DtlsWire>(
          DtlsWire{std::move(*client), std::move(*fd), config.server, true, 0});
      ::turn::Client engine_client(::turn::Framing::Datagram, *local, config.server,
                                   std::move(engine), {});
      a.live_.emplace(Live{std::move(engine_client), std::move(wire), *local});
      a.state_ = TurnState::of(Kind::Connecting);
      a.connect_deadline_ = now + kConnectTimeout;
      break;
    }
  }
  // Starts the exchange without waiting for the first poll(). The returned allocation may
  // therefore already be Failed; reported_ is still empty, so the first poll() reports whatever
  // state was reached.
  a.drive(now);
  return a;
}

::turn::Time TurnAllocation::engine_time(TurnInstant now) const {
  // The engine counts time from the allocation's creation: created at 100 s, a now of 103 s
  // becomes 3 s. Earlier instants become 0, and from_engine() does the reverse.
  if (now <= created_at_) return ::turn::Time{0};
  return std::chrono::duration_cast<::turn::Time>(now - created_at_);
}

TurnInstant TurnAllocation::from_engine(::turn::Time t) const {
  return created_at_ +
         std::chrono::duration_cast<TurnInstant::duration>(std::max(t, ::turn::Time{0}));
}

void TurnAllocation::release(bool graceful) {
  // The graceful close needs the wire, so it must come before the reset. Clearing both deadlines
  // keeps a released allocation from acting on them; the state is left to the caller.
  if (live_ && graceful) close_wire(live_->wire);
  live_.reset();
  connect_deadline_.reset();
  close_deadline_.reset();
}

void TurnAllocation::set_failed(TurnFailure f) {
  release(false);
  state_ = TurnState::failed(f);
}

void TurnAllocation::close_now() {
  release(true);
  // Failed is kept, so the reason for the failure survives the close.
  if (!state_.is(Kind::Failed)) state_ = TurnState::of(Kind::Closed);
}

bool TurnAllocation::is_stream() const {
  return live_ && std::holds_alternative<std::unique_ptr<StreamWire>>(live_->wire);
}

// The pointer is valid only until the wire is released, which any fault can do.
StreamWire* TurnAllocation::stream_wire() {
  if (!live_) return nullptr;
  auto* s = std::get_if<std::unique_ptr<StreamWire>>(&live_->wire);
  return s ? s->get() : nullptr;
}

DtlsWire* TurnAllocation::dtls_wire() {
  if (!live_) return nullptr;
  auto* d = std::get_if<std::unique_ptr<DtlsWire>>(&live_->wire);
  return d ? d->get() : nullptr;
}

bool TurnAllocation::stream_busy() const {
  if (!live_) return false;
  const auto* s = std::get_if<std::unique_ptr<StreamWire>>(&live_->wire);
  return s && !(*s)->idle();
}

// done tells drive() whether to go on to the engine; when false, the return value is the next wake
// time. A failure also leaves done true, and drive() then stops because live_ is empty.
std::optional<TurnInstant> TurnAllocation::drive_connecting(TurnInstant now, bool& done) {
  done = true;
  if (std::holds_alternative<UdpWire>(live_->wire)) {
    state_ = TurnState::of(Kind::Allocating);
    return std::nullopt;
  }
  if (auto* d = dtls_wire()) {
    const auto due = d->client.next_timeout(now);
    // Runs an overdue handshake timer. If that fails, a false classify() ends in TlsVerify and a
    // true one in AuthOrUnreachable.
    if (due && *due <= now && !d->client.handle_timeout(now)) {
      fault(!d->classify());
      return std::nullopt;
    }
    d->send_ready();
    // The flag is cleared by handle_inbound() when the handshake completes; this step only notices
    // it.
    if (!d->handshake_pending) {
      state_ = TurnState::of(Kind::Allocating);
      connect_deadline_.reset();
      return std::nullopt;
    }
  } else if (auto* s = stream_wire()) {
    if (!s->connected) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s->stream.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        fault(false);
        return std::nullopt;
      }
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      // A zero SO_ERROR can also mean that the connect is still in progress. getpeername()
      // succeeds only once there is a peer, so it decides.
      if (::getpeername(s->stream.get(), reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
        s->connected = true;
      }
    }
    if (s->connected && s->tls) s->tls->take_outgoing(s->outbound);
    if (!s->write()) {
      fault(false);
      return std::nullopt;
    }
    // TCP is ready as soon as it is connected; TLS must finish its handshake as well.
    if (s->connected && (!s->tls || s->tls->handshake_complete())) {
      state_ = TurnState::of(Kind::Allocating);
      connect_deadline_.reset();
      return std::nullopt;
    }
  }
  // Tested after the progress checks, so a connection completed by this very call still counts
  // even if the 10 s have just run out.
  if (connect_deadline_ && now >= *connect_deadline_) {
    set_failed(TurnFailure::AuthOrUnreachable);
    return std::nullopt;
  }
  done = false;
  std::optional<TurnInstant> wake = connect_deadline_;
  if (auto* d = dtls_wire()) wake = earlier(wake, d->client.next_timeout(now));
  return wake;
}

std::optional<TurnInstant> TurnAllocation::drive(TurnInstant now) {
  if (state_.is(Kind::Connecting) && live_) {
    bool done = false;
    auto wake = drive_connecting(now, done);
    // Once connected, control falls through, so the engine's first output can leave in this same
    // call.
    if (!done) return wake;
  }
  // The server gets kCloseTimeout to answer the delete request; after that the wire is closed
  // without the answer.
  if (state_.is(Kind::Closing) && close_deadline_ && now >= *close_deadline_) {
    release(true);
    state_ = TurnState::of(Kind::Closed);
  }
  if (!live_) return std::nullopt;

  const auto t = engine_time(now);
  ::turn::PollOutcome last = live_->client.poll(t);
  std::optional<::turn::Time> previous;
  // Polls until the engine names the same wait time twice in a row, at most 8 times in all.
  // Answers of 5, 7 and 7 stop after the third poll; a Closed answer stops at once.
  for (int polls = 1; polls < 8; ++polls) {
    const auto* w = std::get_if<::turn::WaitUntil>(&last);
    if (!w || (previous && *previous == w->at)) break;
    previous = w->at;
    last = live_->client.poll(t);
  }
  // Events go first, so state changes are in place before output is sent. No inbound message is at
  // hand, so there is no error code to pass.
  apply_events(std::nullopt);
  flush(now);
  if (!live_) return std::nullopt;

  // What the engine's end means depends on the state: before Ready the allocation was never
  // obtained, in Ready it has expired, and in Closing it is the expected finish.
  if (std::holds_alternative<::turn::Closed>(last)) {
    switch (state_.kind) {
      case Kind::Connecting:
      case Kind::Allocating:
        set_failed(TurnFailure::AuthOrUnreachable);
        break;
      case Kind::Ready:
        set_failed(TurnFailure::Expired);
        break;
      case Kind::Closing:
      case Kind::Closed:
        release(true);
        state_ = TurnState::of(Kind::Closed);
        break;
      case Kind::Failed:
        release(false);
        break;
    }
    return std::nullopt;
  }
  const auto at = std::get<::turn::WaitUntil>(last).at;
  if (state_.is(Kind::Ready)) {
    const auto relayed = live_->client.relayed_addresses();
    // Ready promises the announced relayed address, so the allocation counts as expired once the
    // engine no longer lists it.
    if (std::find(relayed.begin(), relayed.end(), state_.relayed) == relayed.end()) {
      set_failed(TurnFailure::Expired);
      return std::nullopt;
    }
    keepalive(now);
  }
  std::optional<TurnInstant> wake = from_engine(at);
  wake = earlier(wake, close_deadline_);
  // The state is tested again because keepalive() may have hit a write error and left Ready.
  if (state_.is(Kind::Ready)) {
    // Must follow the same rule as keepalive(), or the caller would be woken too early to send or
    // too late.
    const bool data_recent = last_data_ && now < *last_data_ + kKeepaliveAfterData;
    wake =
        earlier(wake, std::optional(last_send_ + (data_recent ? kKeepaliveAfterData
                                                              : std::chrono::seconds(kKeepalive))));
  }
  if (!live_) return std::nullopt;
  return wake;
}

TurnAllocation::PollResult TurnAllocation::poll(TurnInstant now) {
  PollResult r;
  r.wake = drive(now);
  // Compares with the last reported state, so steps between two polls collapse: Ready followed by
  // Failed is reported as Failed only. The first call always reports.
  if (!reported_ || !(*reported_ == state_)) r.changed = state_;
  reported_ = state_;
  return r;
}

bool TurnAllocation::wire_send(const stun::SocketAddress& dest, std::vector<std::uint8_t> bytes,
                               bool write_stream) {
  // Expects live_ to be set. UDP returns true whatever becomes of the datagram; false is returned
  // only after fault() was called.
  if (auto* u = std::get_if<UdpWire>(&live_->wire)) {
    send_datagram(u->socket.get(), server_, dest, bytes);
    return true;
  }
  // The remaining wires lead to the server alone, so a message for another destination is dropped
  // without counting as an error.
  if (dest != server_) return true;
  if (auto* d = dtls_wire()) {
    if (!d->client.send(bytes)) {
      fault(false);
      return false;
    }
    d->send_ready();
    return true;
  }
  auto* s = stream_wire();
  // With write_stream false the frame is only queued, which lets flush() collect several frames
  // and write them once.
  if (!s->queue_frame(std::move(bytes)) || (write_stream && !s->write())) {
    fault(false);
    return false;
  }
  return true;
}

void TurnAllocation::keepalive(TurnInstant now) {
  if (!live_) return;
  // Traffic of any kind postpones the keepalive. After a last send at 100 s it is due at 120 s,
  // but at 130 s if data was also sent at 100 s.
  const bool data_recent = last_data_ && now < *last_data_ + kKeepaliveAfterData;
  const auto interval =
      data_recent ? TurnInstant::duration(kKeepaliveAfterData) : TurnInstant::duration(kKeepalive);
  if (now < last_send_ + interval) return;
  last_send_ = now;
  wire_send(server_, binding_indication(), true);
}

void TurnAllocation::flush(TurnInstant now) {
  // While connecting, output stays in the engine until the wire can take it.
  if (state_.is(Kind::Connecting) || !live_) return;
  while (live_) {
    auto tx = live_->client.poll_transmit();
    if (!tx) break;
    last_send_ = now;
    if (!wire_send(tx->destination, std::move(tx->bytes), false)) return;
  }
  if (auto* s = stream_wire(); s && !s->write()) fault(false);
}

tl::expected<void, TurnSendError> TurnAllocation::send(const stun::SocketAddress& peer,
                                                       std::span<const std::uint8_t> data,
                                                       TurnInstant now) {
  if (!state_.is(Kind::Ready) || !live_) return tl::unexpected(TurnSendError::NotReady);
  std::vector<std::uint8_t> out;
  auto sent = live_->client.send_to(peer, data, engine_time(now), out);
  if (!sent) {
    return tl::unexpected(sent.error() == ::turn::SendRefusal::NoPermission
                              ? TurnSendError::PermissionPending
                              : TurnSendError::NotReady);
  }
  // The engine accepted the data but produced nothing to transmit, so neither timer moves.
  if (out.empty()) return {};
  last_send_ = now;
  last_data_ = now;
  // A write error here does not change the result of this call; it shows in the state.
  wire_send(live_->client.server(), std::move(out), true);
  return {};
}

tl::expected<bool, TurnNotReady> TurnAllocation::request_permission(const stun::IpAddress& peer,
                                                                    TurnInstant now) {
  if (!state_.is(Kind::Ready) || !live_) return tl::unexpected(TurnNotReady{});
  // True means the permission is already in place, false that a request was just started and the
  // caller should try again later, and an error that the engine refused it.
  tl::expected<bool, TurnNotReady> result = true;
  if (!live_->client.has_permission(peer)) {
    if (live_->client.create_permission(peer, engine_time(now))) {
      result = false;
    } else {
      result = tl::unexpected(TurnNotReady{});
    }
  }
  flush(now);
  return result;
}

tl::expected<void, TurnNotReady> TurnAllocation::bind_channel(const stun::SocketAddress& peer,
                                                              TurnInstant now) {
  if (!state_.is(Kind::Ready) || !live_) return tl::unexpected(TurnNotReady{});
  auto bound = live_->client.bind_channel(peer, engine_time(now));
  // Flushed before the result is examined, so queued output leaves either way. Success means only
  // that the engine took the request; a later refusal by the server is merely logged.
  flush(now);
  if (!bound) return tl::unexpected(TurnNotReady{});
  return {};
}

void TurnAllocation::apply_events(std::optional<std::uint16_t> allocate_error) {
  // set_failed() destroys the engine in the middle of the loop, hence the test on each round.
  while (live_) {
    auto event = live_->client.poll_event();
    if (!event) break;
    if (auto* created = std::get_if<::turn::AllocationCreated>(&*event)) {
      // Accepted only while Allocating, so a late success cannot revive an allocation that is
      // closing.
      if (state_.is(Kind::Allocating)) state_ = TurnState::ready(created->relayed, generation_);
    } else if (std::holds_alternative<::turn::AllocationFailed>(*event)) {
      if (state_.is(Kind::Allocating)) {
        // TURN defines 486 as allocation quota reached and 508 as insufficient capacity. An absent
        // code matches neither and gives AuthOrUnreachable.
        const bool quota = allocate_error == 486 || allocate_error == 508;
        set_failed(quota ? TurnFailure::QuotaReached : TurnFailure::AuthOrUnreachable);
      }
    } else if (std::holds_alternative<::turn::PermissionFailed>(*event)) {
      spdlog::debug("TURN permission failed");
    } else if (std::holds_alternative<::turn::ChannelBindFailed>(*event)) {
      spdlog::debug("TURN channel bind failed");
    }
  }
}

void TurnAllocation::begin_close(TurnInstant now) {
  switch (state_.kind) {
    case Kind::Closing:
    case Kind::Closed:
    case Kind::Failed:
      return;
    case Kind::Connecting:
    case Kind::Allocating:
      release(true);
      state_ = TurnState::of(Kind::Closed);
      return;
    case Kind::Ready:
      if (!live_ || !live_->client.delete_allocation(engine_time(now))) {
        release(true);
        state_ = TurnState::of(Kind::Closed);
        return;
      }
      // Set before flush(), so that a write error there ends in Closed; still in Ready it would be
      // reported as Expired.
      state_ = TurnState::of(Kind::Closing);
      close_deadline_ = now + kCloseTimeout;
      flush(now);
      return;
  }
}

void TurnAllocation::fault(bool tls_verify) {
  // The first outcome stands: a later fault cannot replace the recorded reason.
  if (state_.is(Kind::Closed) || state_.is(Kind::Failed)) return;
  if (tls_verify) {
    set_failed(TurnFailure::TlsVerify);
    return;
  }
  switch (state_.kind) {
    case Kind::Connecting:
    case Kind::Allocating:
      set_failed(TurnFailure::AuthOrUnreachable);
      break;
    case Kind::Ready:
      set_failed(TurnFailure::Expired);
      break;
    // Only Closing gets here, and losing the wire during a requested close is an ordinary end, not
    // a failure.
    default:
      release(false);
      state_ = TurnState::of(Kind::Closed);
      break;
  }
}

void TurnAllocation::handle_stream_closed() {
  fault(false);
}

std::vector<RelayedData> TurnAllocation::handle_inbound(std::span<const std::uint8_t> bytes,
                                                        const stun::SocketAddress& source,
                                                        TurnInstant now) {
  std::vector<RelayedData> result;
  const auto t = engine_time(now);
  if (!live_) return result;

  std::vector<std::vector<std::uint8_t>> messages;
  std::optional<bool> failure;  // the certificate flag of a noted failure
  bool direct = false;          // the datagram itself is the one message
  stun::SocketAddress from = server_;

  // Splits stream bytes into whole messages. The assembler may take only part of the input, so
  // complete messages are drained after each feed; an unfinished one waits for the next call.
  auto frame = [&](StreamWire& s, std::span<const std::uint8_t> input) {
    while (!input.empty()) {
      const auto took = s.inbound.feed(input);
      input = input.subspan(took);
      for (;;) {
        auto next = s.inbound.next();
        if (!next) {
          // Noted rather than acted on, so messages completed before the bad framing still reach
          // the engine.
          failure = false;
          return;
        }
        if (!*next) break;
        messages.emplace_back((*next)->begin(), (*next)->end());
      }
      // Without this, input the assembler refuses to take would loop forever.
      if (took == 0) break;
    }
  };

  if (std::holds_alternative<UdpWire>(live_->wire)) {
    direct = true;
    from = source;
  } else if (auto* d = dtls_wire()) {
    // A datagram that is not made of whole records is counted and ignored, so stray input does not
    // end the session.
    if (!is_whole_dtls_records(bytes)) {
      ++d->dropped_datagrams;
      d->send_ready();
    } else if (!d->client.receive(bytes, now, messages)) {
      failure = !d->classify();
      d->send_ready();
    } else {
      if (d->client.handshake_complete()) d->handshake_pending = false;
      d->send_ready();
    }
  } else if (auto* s = stream_wire()) {
    if (!s->tls) {
      frame(*s, bytes);
    } else {
      std::vector<std::uint8_t> plain;
      if (auto r = s->tls->receive(bytes); !r) {
        failure = r.error() == tls::Failure::CertificateRefused;
      } else {
        std::array<std::uint8_t, 16384> buf;
        for (;;) {
          auto n = s->tls->read(buf);
          if (!n) {
            failure = n.error() == tls::Failure::CertificateRefused;
            break;
          }
          if (*n == 0) break;
          plain.insert(plain.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      }
      // Receiving can produce TLS output of its own, such as handshake replies. It waits in
      // outbound until drive() writes it, unless a failure drops the wire first.
      s->tls->take_outgoing(s->outbound);
      if (!failure) frame(*s, plain);
    }
  }

  auto feed_engine = [&](std::span<const std::uint8_t> message) {
    // The code is read from the raw message before the engine consumes it and is passed along with
    // the resulting events: a 486 response thus becomes QuotaReached.
    const auto code =
        state_.is(Kind::Allocating) ? allocate_error_of(message) : std::optional<std::uint16_t>();
    peer_scratch_.clear();
    live_->client.handle_input(message, from, t, peer_scratch_);
    for (const auto& p : peer_scratch_) {
      // Payloads are copied out because the scratch list is cleared for the next message.
      result.push_back(RelayedData{{p.payload.begin(), p.payload.end()}, p.peer});
    }
    apply_events(code);
  };
  if (direct) {
    feed_engine(bytes);
  } else {
    for (const auto& m : messages) {
      // A previous message may have failed the allocation and destroyed the engine; what it had
      // already delivered is still returned.
      if (!live_) break;
      feed_engine(m);
    }
  }
  // Deferred until here because fault() destroys the wire that the code above still uses.
  if (failure) fault(*failure);
  // Sends replies and, after a finished handshake, moves on to Allocating at once.
  drive(now);
  return result;
}

}  // namespace orvane::virarov::peer::turn
