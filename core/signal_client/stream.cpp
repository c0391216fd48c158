/*
 * Runs the device's side of signalling: it holds an Open stream, reconnects with jittered delays,
 * and turns incoming envelopes into client events. Client::run takes a guard and drives run_loop,
 * which alternates between opening a stream, receive_phase and wait_for_retry. In receive_phase a
 * detached reader feeds a small channel, and one select loop serves shutdown, keepalive ticks and
 * incoming items. Outgoing messages take a separate path through send, which needs the shared
 * status to be Connected. The auth token is shared too, and is copied afresh for each call.
 */
#include "core/signal_client/stream.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <sodium.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/signal_client/negotiation_bounds.h"
#include "lib/async/oneshot.h"
#include "lib/async/select.h"
#include "lib/async/task.h"
#include "lib/async/time.h"
#include "lib/log/line_limiter.h"

namespace orvane::signal_client::stream {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Incoming = proto::RpcResult<std::optional<proto::StreamItem>>;

// Jitter source used by ReconnectBackoff when no random function was supplied; the bytes come from
// libsodium.
std::uint64_t secure_random() {
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// Seconds as a duration, truncated to whole nanoseconds and saturated at the type's range.
Duration from_seconds(double s) {
  // Written as a negated comparison so that NaN ends up here too, along with zero and negative
  // values.
  if (!(s > 0)) return Duration::zero();
  const double ns = s * 1e9;
  // The range test has to come before the cast, since converting a double that the integer type
  // can't hold is undefined behaviour.
  if (ns >= static_cast<double>(Duration::max().count())) return Duration::max();
  return Duration(static_cast<Duration::rep>(ns));
}

// The fraction is zero-padded to the given width before trailing zeros are cut. For 1'050'000'000
// ns the caller passes 1, 50'000'000 and 9: the padding gives "050000000", trimming leaves "05",
// and the result is "1.05s". The fraction must have no more than `digits` digits, or the unsigned
// subtraction wraps.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          const char* unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string frac = std::to_string(fraction);
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + unit;
}

// Feeds the loop from the Open stream. Never cancelled: the loop ends it by closing the call and
// the channel, so the read it waits in ends on its own.
Task<void> read_stream(std::shared_ptr<proto::IncomingMessages> stream,
                       async::Sender<Incoming> out) {
  for (;;) {
    auto reading = stream->message();
    auto item = co_await std::move(reading);
    // Worked out before the item is moved into the channel. An error or the end of the stream is
    // still forwarded, so the loop learns why reading stopped.
    const bool last = !item || !item->has_value();
    auto sending = out.send(std::move(item));
    auto sent = co_await std::move(sending);
    if (!sent || last) co_return;
  }
}

// Reports only whether the send succeeded; the failure itself is dropped here. The shared pointer
// keeps the client alive while the task runs.
Task<void> keepalive(std::shared_ptr<Client> client, async::OneshotSender<bool> done) {
  auto sending = client->send_keepalive();
  auto sent = co_await std::move(sending);
  done.send(sent.has_value());
}

// Ends the stream's call and its reader on every way out of the receive phase.
struct StreamLease {
  std::shared_ptr<proto::IncomingMessages> stream;
  async::Receiver<Incoming> items;
  // The reader can be waiting in either of two places: handing over an item or reading the next
  // one. Closing the channel covers the first and closing the stream the second, so the detached
  // reader finishes without being cancelled.
  ~StreamLease() {
    items.close();
    stream->close();
  }
};

// One message past the cap, or not an envelope, costs that message only: the stream and every
// peer's negotiations carry on. It was never opened, so whichever key its first bytes claim it
// proves nothing: its line counts as an unknown sender's, and the claimed key is named in it only
// when it is a key.
void note_dropped(const proto::Dropped& dropped) {
  // The parse acts as a filter: text that isn't a valid key never reaches the log, and a valid one
  // is printed in its re-encoded form.
  auto key = encryption::PublicKey::from_str(dropped.claimed_sender);
  const std::string from =
      key ? "a sender claiming peer " + key->to_base64() : std::string("an unnamed sender");
  if (dropped.why == proto::Dropped::Why::PastCap) {
    logging::remote_note(spdlog::level::warn, logging::unknown_sender(),
                         "signal message past the stream's cap",
                         "dropping a {}-byte signal message from {}: past the stream's cap of "
                         "{} bytes; the stream carries on",
                         dropped.size, from, bounds::kMaxIncomingMessageBytes);
    return;
  }
  logging::remote_note(spdlog::level::warn, logging::unknown_sender(),
                       "signal message not an envelope",
                       "dropping a {}-byte signal message from {}: {}; the stream carries on",
                       dropped.size, from, dropped.reason);
}

}  // namespace

// Picks the largest unit that gives a whole part of at least 1: 1'500'000 ns becomes "1.5ms" and
// 999 ns stays "999ns". Negative durations print as "0ns".
std::string short_duration(Duration duration) {
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string_view name(StreamStatus status) {
  switch (status) {
    case StreamStatus::Disconnected:
      return "Disconnected";
    case StreamStatus::Connecting:
      return "Connecting";
    case StreamStatus::Connected:
      return "Connected";
  }
  // Reached only by a value outside the enumerators.
  return "Disconnected";
}

std::string_view name(RpcOperation operation) {
  return operation == RpcOperation::Open ? "Open" : "Deliver";
}

// Returns a random delay for this attempt and grows the base for the next. The delay is uniform
// from zero up to, but not including, twice the current interval, so it averages the interval
// itself. With current at 1 s, u at 0.25 and a multiplier of 2, the delay is 0.5 s and current
// becomes 2 s, if the cap allows.
Duration ReconnectBackoff::next_delay() {
  const std::uint64_t bits = random ? random() : secure_random();
  // 53 bits keep u strictly below 1 once it is a double.
  const double u = static_cast<double>(bits >> 11) * 0x1.0p-53;
  const double c = seconds(current);
  const auto delay = from_seconds(u * 2.0 * c);
  // A max_interval below initial can't pull the interval under its starting value. The cap bounds
  // the base, not the delay, which may reach almost twice as much.
  const double cap = std::fmax(seconds(max_interval), seconds(initial));
  // Multipliers below 1 count as 1, so the interval never shrinks between resets unless the cap is
  // lower.
  current = from_seconds(std::fmin(c * std::fmax(multiplier, 1.0), cap));
  return delay;
}

// The payload is replaced by a fixed marker; only its kind and the remote key's debug form are
// printed.
std::string OutboundMessage::to_text() const {
  return "OutboundMessage { remote_key: " + remote_key.debug() +
         ", body_type: " + proto::negotiation::kind_name(body_payload.kind) +
         ", body_payload: \"[redacted]\" }";
}

// kind_ decides which alternative of payload_ is read, so the two must be set together: std::get
// throws on a mismatch.
std::string SendFailure::text() const {
  switch (kind_) {
    case Kind::Disconnected:
      return "signal stream is disconnected";
    case Kind::Message:
      return std::get<message::MessageError>(payload_).message();
    case Kind::Timeout: {
      const auto& t = std::get<TimedOut>(payload_);
      return "signal " + std::string(name(t.operation)) + " RPC timed out after " +
             short_duration(t.after);
    }
    case Kind::Rpc:
      return "signal Deliver RPC failed: " + std::get<rpc::Status>(payload_).to_string();
  }
  return {};
}

std::string SendFailure::redacted() const {
  switch (kind_) {
    case Kind::Message:
      return std::get<message::MessageError>(payload_).redacted();
    case Kind::Rpc:
      return "signal Deliver RPC failed with status " + std::get<rpc::Status>(payload_).redacted();
    // Disconnected and Timeout texts hold only fixed words, an operation name and a duration, so
    // they need no shorter form.
    default:
      return text();
  }
}

std::string DisconnectReason::redacted() const {
  // One overload per alternative: std::visit won't compile if a new reason is added without its
  // text here.
  struct Visitor {
    std::string operator()(const OpenTimedOut& r) {
      return "signal Open timed out after " + short_duration(r.after);
    }
    std::string operator()(const OpenFailed& r) {
      return "signal Open failed with status " + r.status.redacted();
    }
    std::string operator()(const StreamFailed& r) {
      return "signal stream failed with status " + r.status.redacted();
    }
    std::string operator()(const StreamEnded&) { return "signal stream ended"; }
  };
  return std::visit(Visitor{}, value);
}

std::string ReceiveError::text() const {
  return std::visit([](const auto& e) { return e.message(); }, error_);
}

std::string ReceiveError::redacted() const {
  return std::visit([](const auto& e) { return e.redacted(); }, error_);
}

std::string ClientError::text() const {
  switch (kind_) {
    case Kind::Transport:
      return transport_->message();
    case Kind::EventReceiverClosed:
      return "signal event receiver closed";
    case Kind::AlreadyRunning:
      return "signal receive loop is already running";
  }
  return {};
}

std::string ClientError::redacted() const {
  // The transport's own message is replaced whole; the other kinds have fixed texts and pass
  // through unchanged.
  if (kind_ == Kind::Transport) return "transport connect failed (endpoint withheld)";
  return text();
}

// The compare-and-exchange turns the flag from false to true in one step, so of two concurrent
// runs only one gets a guard and the other gets AlreadyRunning.
tl::expected<RunGuard, ClientError> RunGuard::acquire(std::atomic<bool>& running,
                                                      async::WatchSender<StreamStatus>& status) {
  bool idle = false;
  if (!running.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    return tl::unexpected(ClientError::plain(ClientError::Kind::AlreadyRunning));
  }
  return RunGuard(running, status);
}

RunGuard::~RunGuard() {
  // A guard without a flag owns nothing and must not release another run's claim.
  if (running_ == nullptr) return;
  // Disconnected is sent before the flag is released. In the reverse order, a new run could start
  // and have its Connecting status overwritten by this one.
  status_->send(StreamStatus::Disconnected);
  running_->store(false, std::memory_order_release);
}

tl::expected<std::string, InvalidToken> auth_token_metadata(std::string_view token) {
  if (!proto::valid_token(token)) return tl::unexpected(InvalidToken{});
  return std::string(token);
}

bool shutdown_requested(const async::WatchReceiver<bool>& shutdown) {
  return shutdown.get();
}

// Waits until the channel takes the event. The one error it yields is EventReceiverClosed, which
// ends the whole run rather than triggering a reconnect.
Task<tl::expected<void, ClientError>> publish(async::Sender<ClientEvent>& events,
                                              ClientEvent event) {
  auto sending = events.send(std::move(event));
  auto sent = co_await std::move(sending);
  if (!sent) co_return tl::unexpected(ClientError::plain(ClientError::Kind::EventReceiverClosed));
  co_return tl::expected<void, ClientError>{};
}

// Returns true when the client should stop and false when it should try again.
Task<bool> wait_for_retry(const async::Clock& clock, Duration delay,
                          async::WatchReceiver<bool>& shutdown) {
  // Checked first because the wait below reacts to a change of the flag, not to its present value.
  if (shutdown_requested(shutdown)) co_return true;
  auto sleeping = async::sleep_for(clock, delay);
  auto watching = shutdown.changed();
  auto raced = std::move(sleeping) || std::move(watching);
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 0) co_return false;
  // A vanished shutdown sender counts as a request to stop. A change to false cuts the delay
  // short, and the retry follows at once.
  co_return !shutdown.sender_alive() || shutdown.get();
}

// Fails when the envelope can't be decrypted or carries no negotiation. An unknown kind is not a
// failure: the envelope is returned with unsupported_kind set, and the caller decides what to do.
tl::expected<Received, ReceiveError> receive(const SealedEnvelope& envelope,
                                             const encryption::PrivateKey& own,
                                             std::string_view own_key_text) {
  auto opened = message::decrypt_message(envelope, own, own_key_text);
  if (!opened) return tl::unexpected(ReceiveError(std::move(opened.error())));
  if (!opened->negotiation) return tl::unexpected(ReceiveError(body::BodyError::empty()));
  Received received{std::move(*opened), std::nullopt};
  const auto kind = received.envelope.negotiation->kind;
  if (!proto::negotiation::is_known(kind)) received.unsupported_kind = kind;
  return received;
}

// ---- client ----

Client::Client(std::shared_ptr<proto::SignalRpc> rpc, encryption::PrivateKey private_key,
               ClientSettings settings)
    : rpc_(std::move(rpc)),
      private_key_(std::make_shared<const encryption::PrivateKey>(std::move(private_key))),
      peer_id_(private_key_->public_key().to_base64()),
      public_key_(private_key_->public_key()),
      settings_(std::move(settings)) {
  // Later code dereferences the clock without a check, so it must be set from here on.
  if (!settings_.clock) settings_.clock = async::SystemClock::shared();
}

// send and run call shared_from_this, which needs the client to be owned by a shared pointer from
// the start.
std::shared_ptr<Client> Client::create(std::shared_ptr<proto::SignalRpc> rpc,
                                       encryption::PrivateKey private_key,
                                       ClientSettings settings) {
  return std::shared_ptr<Client>(
      new Client(std::move(rpc), std::move(private_key), std::move(settings)));
}

Task<tl::expected<std::shared_ptr<Client>, ClientError>> Client::connect_resolved(
    std::string endpoint, std::vector<grpc_transport::Endpoint> addresses,
    grpc_transport::SharedProtector protector, encryption::PrivateKey private_key,
    ClientSettings settings, grpc_transport::ChannelSettings channel) {
  // The caller can lower the receive limit but not raise it above the bound.
  channel.max_receive_message_size =
      std::min(channel.max_receive_message_size, bounds::kMaxIncomingMessageBytes);
  auto connecting = grpc_transport::connect_https_resolved(
      endpoint, std::move(addresses), std::move(protector), std::move(channel));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return tl::unexpected(ClientError::transport(std::move(connected.error())));
  auto rpc = std::make_shared<proto::RendezvousServiceClient>(std::move(*connected));
  co_return create(std::move(rpc), std::move(private_key), std::move(settings));
}

// Returns false for a missing or invalid token and leaves the stored one in place, so passing
// nullopt doesn't clear it. A new token applies from the next Open or Deliver; a stream already
// open keeps the one it started with.
bool Client::set_auth_token(std::optional<std::string_view> token) {
  if (!token) return false;
  auto value = auth_token_metadata(*token);
  if (!value) return false;
  auto stored = std::make_shared<const std::string>(std::move(*value));
  // The string is built before this point, so the exclusive lock covers no more than a pointer
  // swap.
  std::unique_lock lock(token_mutex_);
  auth_token_ = std::move(stored);
  return true;
}

std::optional<std::string> Client::token_snapshot() const {
  std::shared_ptr<const std::string> token;
  {
    // Only the pointer is copied under the lock. The string can be copied afterwards because this
    // reference keeps it alive even if set_auth_token replaces it.
    std::shared_lock lock(token_mutex_);
    token = auth_token_;
  }
  if (!token) return std::nullopt;
  return *token;
}

// Encrypts and delivers one message within rpc_timeout. Every failure hands the original message
// back inside the error, so the caller can send it again.
Task<tl::expected<void, SendError>> Client::send(OutboundMessage message) {
  // Keeps the client alive while the coroutine is suspended, even if the caller drops its last
  // reference.
  auto self = shared_from_this();
  if (status_.get() != StreamStatus::Connected)
    co_return tl::unexpected(SendError(SendFailure::disconnected(), std::move(message)));
  // The body is copied, not moved, because the failure paths below still have to return the
  // message intact.
  PlainEnvelope plain{peer_id_, message.remote_key.to_base64(), message.body_payload};
  // Feature numbers never travel.
  plain.negotiation->supported_features.clear();
  auto sealed = message::encrypt_message(plain, *private_key_, peer_id_);
  if (!sealed) {
    co_return tl::unexpected(
        SendError(SendFailure::message(std::move(sealed.error())), std::move(message)));
  }
  auto delivering = rpc_->send(std::move(*sealed), token_snapshot());
  auto bounded =
      async::with_timeout(*settings_.clock, settings_.rpc_timeout, std::move(delivering));
  auto outcome = co_await std::move(bounded);
  // Two layers of result: an empty outer one means the time limit passed, while an error in the
  // inner one is the call's own status.
  if (!outcome) {
    co_return tl::unexpected(SendError(
        SendFailure::timeout(RpcOperation::Deliver, settings_.rpc_timeout), std::move(message)));
  }
  if (!*outcome) {
    co_return tl::unexpected(
        SendError(SendFailure::rpc(std::move(outcome->error())), std::move(message)));
  }
  co_return tl::expected<void, SendError>{};
}

// Addresses an envelope to the device's own key; receive_phase discards it when it comes back. It
// goes through send, so it has the same Connected check and time limit.
Task<tl::expected<void, SendError>> Client::send_keepalive() {
  OutboundMessage own{public_key_, body::go_idle_body()};
  auto sending = send(std::move(own));
  co_return co_await std::move(sending);
}

Task<tl::expected<void, ClientError>> Client::run(async::Sender<ClientEvent> events,
                                                  async::WatchReceiver<bool> shutdown) {
  // self and the guard live in this frame until run_loop finishes, as do events and shutdown,
  // which run_loop takes by reference.
  auto self = shared_from_this();
  auto guard = RunGuard::acquire(running_, status_);
  if (!guard) co_return tl::unexpected(std::move(guard.error()));
  auto looping = run_loop(events, shutdown);
  co_return co_await std::move(looping);
}

// Loops until shutdown or until the event receiver closes. Failed, timed-out and ended streams are
// not errors here: each becomes a Disconnected event followed by a retry.
Task<tl::expected<void, ClientError>> Client::run_loop(async::Sender<ClientEvent>& events,
                                                       async::WatchReceiver<bool>& shutdown) {
  const auto& clock = *settings_.clock;
  // A private copy, so growing the interval never alters the settings that a later run starts
  // from.
  auto backoff = settings_.reconnect;
  backoff.reset();
  bool reconnected = false;
  for (;;) {
    if (shutdown_requested(shutdown)) co_return tl::expected<void, ClientError>{};
    status_.send(StreamStatus::Connecting);

    std::optional<DisconnectReason> reason;
    std::shared_ptr<proto::IncomingMessages> stream;
    // Leaves with exactly one of stream and reason set. It goes round again only when the shutdown
    // flag changed without asking for a stop.
    while (!stream && !reason) {
      auto connecting = rpc_->connect_stream(peer_id_, token_snapshot());
      auto bounded = async::with_timeout(clock, settings_.open_timeout, std::move(connecting));
      auto watching = shutdown.changed();
      auto raced = std::move(bounded) || std::move(watching);
      auto outcome = co_await std::move(raced);
      if (outcome.index() == 1) {
        // A change to false starts the Open afresh, with a new token and a new limit.
        if (!std::get<1>(outcome) || !shutdown.sender_alive() || shutdown.get())
          co_return tl::expected<void, ClientError>{};
        continue;
      }
      auto& opened = std::get<0>(outcome);
      if (!opened) {
        reason = DisconnectReason{DisconnectReason::OpenTimedOut{settings_.open_timeout}};
      } else if (!*opened) {
        reason = DisconnectReason{DisconnectReason::OpenFailed{std::move(opened->error())}};
      } else {
        stream = std::move(**opened);
      }
    }

    if (stream) {
      // Set before the event is published, so a receiver that answers Connected by calling send
      // isn't turned away as disconnected.
      status_.send(StreamStatus::Connected);
      ClientEvent connected{ClientEvent::Connected{reconnected}};
      auto publishing = publish(events, std::move(connected));
      if (auto published = co_await std::move(publishing); !published)
        co_return tl::unexpected(std::move(published.error()));
      // The first Connected event of a run carries false, and the following ones carry true.
      reconnected = true;
      // A successful Open clears earlier growth, so the next loss starts again from the initial
      // interval.
      backoff.reset();
      auto receiving = receive_phase(std::move(stream), events, shutdown);
      auto ended = co_await std::move(receiving);
      if (!ended) co_return tl::unexpected(std::move(ended.error()));
      // No reason means that shutdown ended the phase.
      if (!*ended) co_return tl::expected<void, ClientError>{};
      reason = std::move(**ended);
    }

    status_.send(StreamStatus::Disconnected);
    // Drawn before publishing because the event tells its receiver how long the wait will be.
    const auto delay = backoff.next_delay();
    ClientEvent disconnected{ClientEvent::Disconnected{std::move(*reason), delay}};
    auto publishing = publish(events, std::move(disconnected));
    if (auto published = co_await std::move(publishing); !published)
      co_return tl::unexpected(std::move(published.error()));
    auto waiting = wait_for_retry(clock, delay, shutdown);
    if (co_await std::move(waiting)) co_return tl::expected<void, ClientError>{};
  }
}

Task<tl::expected<std::optional<DisconnectReason>, ClientError>> Client::receive_phase(
    std::shared_ptr<proto::IncomingMessages> stream, async::Sender<ClientEvent>& events,
    async::WatchReceiver<bool>& shutdown) {
  using Result = tl::expected<std::optional<DisconnectReason>, ClientError>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [items_in, items_out] = async::channel<Incoming>(1);
  // Created before the reader is spawned, so that leaving this frame in any way, cancellation
  // included, ends the reader.
  StreamLease lease{stream, std::move(items_out)};
  async::spawn(executor, read_stream(stream, std::move(items_in))).detach();

  const auto& clock = *settings_.clock;
  const auto interval = settings_.keepalive_interval;
  const bool keepalive_on = interval > Duration::zero();
  // An interval of zero or less turns keepalives off by placing the tick at the end of time.
  auto next_tick = keepalive_on ? clock.now() + interval : async::SteadyTime::max();
  // Holds a value exactly while a keepalive is in flight, and so selects which of the two waits
  // below is used.
  std::optional<async::OneshotReceiver<bool>> keepalive_done;
  async::Task<void> keepalive_task;

  enum Branch { kShutdown, kTick, kKeepaliveDone, kIncoming };
  std::optional<Result> outcome;
  while (!outcome) {
    Branch branch;
    // The tick is left out of the select during a keepalive, which limits them to one at a time.
    if (!keepalive_done) {
      async::Deadline tick(settings_.clock, next_tick);
      auto selecting = async::select(shutdown, tick, lease.items);
      const auto i = co_await std::move(selecting);
      branch = i == 0 ? kShutdown : i == 1 ? kTick : kIncoming;
    } else {
      auto selecting = async::select(shutdown, *keepalive_done, lease.items);
      const auto i = co_await std::move(selecting);
      branch = i == 0 ? kShutdown : i == 1 ? kKeepaliveDone : kIncoming;
    }

    switch (branch) {
      case kShutdown: {
        // Marking the value as seen keeps the same change from waking the select again. If the
        // flag is false and its sender is still there, the loop simply carries on.
        const bool stop = shutdown.get_and_mark_seen();
        if (stop || !shutdown.sender_alive()) {
          status_.send(StreamStatus::Disconnected);
          outcome = Result(std::nullopt);
        }
        break;
      }
      // next_tick moves in whole intervals to the first one after now: with a 10 s interval, a
      // tick due at 10 s but handled at 34 s sets the next to 40 s.
      case kTick: {
        // Ticks missed while one was in flight are skipped, not sent in a burst.
        const auto now = clock.now();
        while (next_tick <= now) next_tick += interval;
        auto [done_in, done_out] = async::oneshot<bool>();
        keepalive_done.emplace(std::move(done_out));
        keepalive_task = async::spawn(executor, keepalive(shared_from_this(), std::move(done_in)));
        break;
      }
      case kKeepaliveDone:
        // Success or failure alike: keepalives never end the stream.
        keepalive_done.reset();
        keepalive_task = {};
        break;
      case kIncoming: {
        auto item = lease.items.try_recv();
        // Covers both a closed channel and the stream's OK end. The item is tested for an error
        // before value() is called, since that would throw on one.
        if (!item || (*item && !item->value())) {
          outcome = Result(DisconnectReason{DisconnectReason::StreamEnded{}});
          break;
        }
        if (!*item) {
          outcome = Result(DisconnectReason{DisconnectReason::StreamFailed{item->error()}});
          break;
        }
        if (const auto* dropped = std::get_if<proto::Dropped>(&*item->value())) {
          note_dropped(*dropped);
          break;
        }
        auto& envelope = std::get<SealedEnvelope>(*item->value());
        // The device's own keepalive coming back.
        if (envelope.sender_key == peer_id_) break;
        auto opened = receive(envelope, *private_key_, peer_id_);
        // A starting value only; each of the three branches below replaces it.
        ClientEvent event{ClientEvent::Connected{false}};
        if (!opened) {
          // The envelope is moved only now, after receive has finished reading it, so the event
          // can carry it along with the error.
          event.value = ClientEvent::ReceiveFailed{std::move(envelope), std::move(opened.error())};
        } else if (opened->unsupported_kind) {
          const auto kind = *opened->unsupported_kind;
          event.value = ClientEvent::Unsupported{std::move(opened->envelope), kind};
        } else {
          event.value = ClientEvent::Message{std::move(opened->envelope)};
        }
        auto publishing = publish(events, std::move(event));
        if (auto published = co_await std::move(publishing); !published)
          outcome = Result(tl::unexpected(std::move(published.error())));
        break;
      }
    }
  }
  // A keepalive still in flight goes with the stream.
  if (keepalive_task.valid()) {
    // Aborting is followed by a join, so the keepalive has finished before this phase returns and
    // the next stream can open.
    keepalive_task.abort();
    auto joining = keepalive_task.join();
    co_await std::move(joining);
  }
  co_return std::move(*outcome);
}

}  // namespace orvane::signal_client::stream
