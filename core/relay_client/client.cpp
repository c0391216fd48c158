/*
 * Opens and runs a relay connection over a WebSocket. The connect methods share a time budget
 * among the addresses and try them in order, each with TCP connect, optional TLS, HTTP upgrade and
 * the auth exchange. A watchdog thread shuts the socket down on cancellation or deadline, so that
 * blocking steps end. The first address to complete yields a RelayClient owning the session;
 * otherwise the error names a stage. From then on polling turns incoming frames into events and
 * answers health checks, while TLS settings are shared process-wide under a mutex.
 */
#include "core/relay_client/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/relay_client/url.h"
#include "core/relay_client/ws.h"
#include "lib/async/thread_name.h"
#include "lib/files/fd.h"
#include "lib/log/line_limiter.h"
#include "lib/tls/tls.h"
#include "lib/trust_anchors/trust_anchors.h"

namespace orvane::relay_client {
namespace {

// A message past the cap costs that message only; the connection, and every peer relayed over
// it, carries on. A transport frame names its sender by relay id, shown as its first bytes.
void note_dropped(const ws::DroppedMessage& dropped) {
  const auto& h = dropped.head;
  std::string from = "the relay server";
  // The length test comes first so that the version, the type and the whole sender id are present;
  // with anything else the wording stays at the relay server.
  if (h.size() >= 2 + messages::kPeerIdSize && h[0] == messages::kVersion &&
      h[1] == static_cast<std::uint8_t>(messages::MsgType::Transport)) {
    from = "a peer relayed as sha-";
    static constexpr char kHex[] = "0123456789abcdef";
    // Bytes 2 to 5, the first four of the id, are skipped; bytes 6 to 13 then print as sixteen hex
    // digits.
    for (std::size_t i = 6; i < 14; ++i) {
      from += kHex[h[i] >> 4];
      from += kHex[h[i] & 0xF];
    }
  }
  logging::remote_note(spdlog::level::warn, logging::service("relay server"),
                       "relay message past the cap",
                       "dropping a {}-byte relay message from {}: past the connection's cap of "
                       "{} bytes; the connection carries on",
                       dropped.size, from, ws::kMaxMessage);
}

using namespace std::chrono_literals;

// ---- TLS configuration: built-in roots plus the extra ones ----

struct TlsSettings {
  // Held for every access to the fields below, by tls_config as well as by
  // set_extra_trust_anchors.
  std::mutex mutex;
  std::string extra_pem;
  std::shared_ptr<const tls::ClientConfig> config;  // built for extra_pem, on first use
  // Remembers that the current roots could not be used, so that later attempts do not parse them
  // again; set_extra_trust_anchors clears it.
  bool failed = false;
};

TlsSettings& tls_settings() {
  static TlsSettings settings;
  return settings;
}

// Builds the configuration once and hands out shared ownership, so an attempt that already holds
// one keeps it when the extra roots change. Returns null when the roots cannot be parsed or the
// configuration cannot be created.
std::shared_ptr<const tls::ClientConfig> tls_config() {
  auto& s = tls_settings();
  std::lock_guard lock(s.mutex);
  if (s.config) return s.config;
  if (s.failed) return nullptr;
  std::string pem(trust_anchors::builtin_pem());
  // Keeps the last line of the built-in text apart from the first line of the extra one, whether
  // or not the former ends in a newline.
  pem += "\n";
  pem += s.extra_pem;
  auto roots = tls::RootStore::from_pem(pem);
  if (!roots) {
    s.failed = true;
    return nullptr;
  }
  auto config = tls::ClientConfig::create(tls::Protocol::Tls, *roots);
  if (!config) {
    s.failed = true;
    return nullptr;
  }
  s.config = std::make_shared<const tls::ClientConfig>(std::move(*config));
  return s.config;
}

// Lets ws::Stream drive a tls::TlsClient through the engine interface. It does no socket I/O
// itself: ciphertext comes in through receive and leaves through take_outgoing.
class TlsClientEngine final : public ws::TlsEngine {
 public:
  explicit TlsClientEngine(tls::TlsClient client) : client_(std::move(client)) {}
  bool receive(std::span<const std::uint8_t> ciphertext) override {
    return client_.receive(ciphertext).has_value();
  }
  tl::expected<std::size_t, ws::IoError> read(std::span<std::uint8_t> out) override {
    auto n = client_.read(out);
    if (n) return *n;
    // Only a closed TLS session counts as end of stream; each other failure is reported as an I/O
    // failure.
    return tl::unexpected(n.error() == tls::Failure::Closed ? ws::IoError::Eof
                                                            : ws::IoError::Failed);
  }
  bool write(std::span<const std::uint8_t> plaintext) override {
    return client_.write(plaintext).has_value();
  }
  void take_outgoing(std::vector<std::uint8_t>& out) override { client_.take_outgoing(out); }
  bool handshake_complete() const override { return client_.handshake_complete(); }
  bool failed() const override { return client_.failure().has_value(); }

 private:
  tls::TlsClient client_;
};

ClientError err(Stage stage) {
  return ClientError::stage(stage);
}

// ---- The watchdog of one attempt ----

enum class SetupInterruptState { Armed, Finished, Fired };

// Bounds the blocking steps of one attempt. A thread waits for the deadline or the cancel flag and
// then shuts the socket down, which wakes reads and writes blocked on it. The state leaves Armed
// once, under the mutex, so either finish or the thread decides the outcome, not both.
class SetupInterrupt {
 public:
  // Starts "relay-setup-interrupt" with its own handle of the socket; nullptr when the thread
  // cannot be started.
  static std::unique_ptr<SetupInterrupt> arm(int dup_fd, CancelFlag cancel, Instant deadline) {
    auto self = std::unique_ptr<SetupInterrupt>(new SetupInterrupt());
    auto shared = self->shared_;
    try {
      // dup_fd belongs to this function from the call on: the thread closes it after run returns,
      // and the handler below closes it when no thread could be started.
      self->thread_ = std::thread([shared, dup_fd, cancel, deadline] {
        async::set_thread_name("relay-setup-interrupt");
        run(*shared, dup_fd, cancel, deadline);
        ::close(dup_fd);
      });
    } catch (const std::system_error&) {
      ::close(dup_fd);
      return nullptr;
    }
    return self;
  }

  // Succeeds only in time and uncancelled; ends the watchdog either way.
  ClientResult<void> finish(const CancelFlag& cancel, Instant deadline) {
    bool ok;
    {
      std::unique_lock lock(shared_->mutex);
      // The clock and the flag are tested here as well, because the thread may not have woken yet
      // although the deadline has passed or a cancellation was requested.
      ok = !(cancel && cancel->load()) && shared_->state != SetupInterruptState::Fired &&
           SteadyClock::now() < deadline;
      if (ok) {
        shared_->state = SetupInterruptState::Finished;
      } else if (shared_->state == SetupInterruptState::Armed) {
        // This also makes run leave its loop, and without a shutdown, so after a failed finish the
        // caller has to tear the session down itself.
        shared_->state = SetupInterruptState::Fired;
      }
    }
    shared_->cv.notify_all();
    // After the join the thread can no longer touch the socket, so a session handed out on success
    // cannot be shut down late.
    join();
    if (!ok) return tl::unexpected(err(Stage::Dial));
    return {};
  }

  // Covers the early returns of an attempt that never reach finish. A state that is already
  // Finished or Fired stays as it is, and join does nothing the second time.
  ~SetupInterrupt() {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->state == SetupInterruptState::Armed) {
        shared_->state = SetupInterruptState::Finished;
      }
    }
    shared_->cv.notify_all();
    join();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    SetupInterruptState state = SetupInterruptState::Armed;
  };

  SetupInterrupt() : shared_(std::make_shared<Shared>()) {}

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Runs on the watchdog thread. The loop tests the state under the lock before each wait, so a
  // notification sent before the wait began is not missed.
  static void run(Shared& shared, int fd, const CancelFlag& cancel, Instant deadline) {
    std::unique_lock lock(shared.mutex);
    while (shared.state == SetupInterruptState::Armed) {
      if ((cancel && cancel->load()) || SteadyClock::now() >= deadline) {
        shared.state = SetupInterruptState::Fired;
        // The state is already Fired, which settles the outcome, so the lock need not be held
        // during the system call.
        lock.unlock();
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      Instant wake = deadline;
      // Setting the cancel flag does not notify the condition variable, so with a flag present the
      // thread wakes at least every 10 ms to look at it. Without one it sleeps until the deadline
      // or a notification.
      if (cancel) wake = std::min(wake, SteadyClock::now() + 10ms);
      shared.cv.wait_until(lock, wake);
    }
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// ---- One attempt ----

struct SetupInputs {
  // The members only borrow: the target, the frame, the hook and the flag live in
  // connect_with_addresses_until and must outlast all attempts.
  const url::WsTarget* target;
  std::span<const std::uint8_t> auth_frame;
  const ProtectHook* protect;
  const CancelFlag* cancel;
};

struct AttemptOk {
  std::unique_ptr<ws::Session> session;
  std::string instance_url;
};

// A failure that ends the whole set-up (cancellation) versus one that ends this attempt.
struct AttemptError {
  ClientError error;
  bool cancelled = false;
};

using AttemptResult = tl::expected<AttemptOk, AttemptError>;

tl::unexpected<AttemptError> attempt_fail(Stage stage) {
  return tl::unexpected(AttemptError{err(stage), false});
}
// Cancellation has no stage of its own; callers see Dial, and the flag in AttemptError is what
// stops the remaining addresses.
tl::unexpected<AttemptError> cancelled() {
  return tl::unexpected(AttemptError{err(Stage::Dial), true});
}

bool is_cancelled(const CancelFlag& cancel) {
  return cancel && cancel->load();
}

using ::files::Fd;

// Reads the flags first so that only O_NONBLOCK changes and the others survive.
bool set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// Shuts the stream down both ways and drops the session, without a close frame.
void teardown_attempt(std::unique_ptr<ws::Session>& session) {
  if (!session) return;
  session->stream().shutdown_both();
  session.reset();
}

// The first binary message, answering pings, until `deadline`.
ClientResult<std::vector<std::uint8_t>> read_binary(ws::Session& session, Instant deadline) {
  while (true) {
    // Tested before each read, so a server that keeps sending pings or text cannot stretch the
    // wait past the deadline.
    if (SteadyClock::now() >= deadline) return tl::unexpected(err(Stage::AuthResponse));
    auto m = session.read_message();
    if (!m) {
      // A read time-out is not yet a failure; the test at the top of the loop decides whether time
      // is left.
      if (m.error() == ws::ReadError::TimedOut) continue;
      return tl::unexpected(err(Stage::AuthResponse));
    }
    switch (m->opcode) {
      case ws::kBinary:
        return std::move(m->data);
      case ws::kClose:
        return tl::unexpected(err(Stage::AuthResponse));
      default:
        continue;  // pings are answered by the framing; text and pongs are ignored
    }
  }
}

// Takes one address from a new socket to an authenticated session. Until the TCP connection
// stands, a poll loop watches the flag and the deadline; from there on the socket is blocking and
// the watchdog does that work. Each failure carries the stage reached, and a success is returned
// only after the watchdog has been stopped.
AttemptResult attempt_full_setup(const SocketAddress& address, Instant deadline,
                                 const SetupInputs& in) {
  const CancelFlag& cancel = *in.cancel;
  if (is_cancelled(cancel)) return cancelled();

  Fd sock(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Non-blocking mode must be set before connect, otherwise connect could block with neither the
  // deadline nor the cancel flag being looked at.
  if (sock.get() < 0 || !set_nonblocking(sock.get(), true)) return attempt_fail(Stage::Dial);
  // The hook gets the socket before connect, so whatever it sets applies from the first packet. An
  // empty hook is skipped, and a hook that returns false ends this attempt.
  if (*in.protect && !(**in.protect)(sock.get())) return attempt_fail(Stage::Dial);
  if (is_cancelled(cancel)) return cancelled();

  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    // These codes are taken to mean that the connection is still being set up; any other one is
    // final for this address.
    if (errno != EINPROGRESS && errno != EALREADY && errno != EAGAIN) {
      return attempt_fail(Stage::Dial);
    }
    while (true) {
      if (is_cancelled(cancel)) return cancelled();
      const Instant now = SteadyClock::now();
      if (now >= deadline) return attempt_fail(Stage::Dial);
      Duration wait = deadline - now;
      if (cancel) wait = std::min<Duration>(wait, 10ms);
      // The lower bound of 1 keeps a remainder under a millisecond, such as 0.4 ms, from becoming
      // a zero wait that spins; the upper bound keeps the value within the int that poll takes.
      const long long ms = std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 1, INT32_MAX);
      pollfd pfd{sock.get(), POLLOUT | POLLERR | POLLHUP, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(ms));
      if (r < 0) {
        if (errno == EINTR) continue;
        return attempt_fail(Stage::Dial);
      }
      // Nothing happened within this slice, so the flag and the deadline are tested again.
      if (r == 0) continue;
      if (is_cancelled(cancel)) return cancelled();
      break;
    }
  }

  if (is_cancelled(cancel)) return cancelled();
  int pending = 0;
  socklen_t len = sizeof pending;
  // poll also reports the socket ready when the connection was refused; SO_ERROR then holds the
  // actual result.
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0) {
    return attempt_fail(Stage::Dial);
  }
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  // Confirms that a peer is really attached, which also covers the case where the option above
  // could not be read.
  if (::getpeername(sock.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return attempt_fail(Stage::Dial);
  }
  // The steps below use blocking I/O, limited by the stream's time-outs and the watchdog.
  if (!set_nonblocking(sock.get(), false)) return attempt_fail(Stage::Dial);
  if (is_cancelled(cancel)) return cancelled();
  const int one = 1;
  (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const Instant now = SteadyClock::now();
  if (now >= deadline) return attempt_fail(Stage::Dial);
  const Duration left = deadline - now;

  // The watchdog gets a descriptor of its own, so its number stays valid whatever the stream does
  // with the first one. Both refer to the same socket, so a shutdown through the duplicate reaches
  // the stream too.
  const int dup_fd = ::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return attempt_fail(Stage::Dial);
  // release hands the descriptor over to the stream, and sock no longer closes it.
  auto stream = std::make_unique<ws::Stream>(sock.release());
  // Both time-outs are set once from the time left now and are not shortened later; it is the
  // watchdog that holds all the steps together to the deadline.
  stream->set_read_timeout(left);
  stream->set_write_timeout(left);
  auto watchdog = SetupInterrupt::arm(dup_fd, cancel, deadline);
  if (!watchdog) return attempt_fail(Stage::Dial);

  // After a failure the cancel flag decides: a cancellation ends the whole set-up.
  auto failed = [&](Stage stage) -> tl::unexpected<AttemptError> {
    if (is_cancelled(cancel)) return cancelled();
    return attempt_fail(stage);
  };

  if (in.target->tls) {
    auto config = tls_config();
    if (!config) return failed(Stage::Dial);
    auto name = tls::ServerName::parse(in.target->host);
    if (!name) return failed(Stage::Dial);
    auto client = tls::TlsClient::create(*config, *name);
    if (!client) return failed(Stage::Dial);
    stream->set_tls(std::make_unique<TlsClientEngine>(std::move(*client)));
    if (!stream->tls_handshake()) return failed(Stage::Dial);
  }
  // The upgrade may have read bytes beyond the HTTP response; they go into the session, where the
  // first frames would otherwise be lost.
  auto leftover = ws::client_upgrade(*stream, {in.target->host_header, in.target->target});
  if (!leftover) return failed(Stage::Dial);
  auto session =
      std::make_unique<ws::Session>(std::move(stream), ws::Role::Client, std::move(*leftover));

  // The auth frame must be the first message on the connection; the relay's answer to it is read
  // next.
  if (!session->send_binary(in.auth_frame)) {
    teardown_attempt(session);
    return failed(Stage::AuthSend);
  }
  auto answer = read_binary(*session, deadline);
  if (!answer) {
    teardown_attempt(session);
    return failed(Stage::AuthResponse);
  }
  // Stays at AuthResponse for an answer that is too large, has no readable type or does not parse.
  // Only a readable type other than AuthResponse changes it to AuthUnexpected.
  Stage bad = Stage::AuthResponse;
  std::optional<std::string> instance;
  if (answer->size() <= messages::kMaxAuthResponse) {
    auto type = messages::server_message_type(*answer);
    if (type && *type != messages::MsgType::AuthResponse) {
      bad = Stage::AuthUnexpected;
    } else if (type) {
      if (auto text = messages::unmarshal_auth_response(*answer)) instance = std::move(*text);
    }
  }
  if (!instance) {
    teardown_attempt(session);
    return failed(bad);
  }
  // Must succeed before the session is handed out: a valid answer may arrive just as the watchdog
  // fires, and the socket would then already be shut down.
  if (!watchdog->finish(cancel, deadline)) {
    teardown_attempt(session);
    return failed(Stage::Dial);
  }
  return AttemptOk{std::move(session), std::move(*instance)};
}

// Tries the addresses in order and returns the first success. Each one gets an equal share of the
// time still left, so an address that hangs cannot use up the time of those after it.
AttemptResult attempt_addresses_with_budget(const std::vector<SocketAddress>& addresses,
                                            Instant deadline, const SetupInputs& in) {
  if (addresses.empty()) return attempt_fail(Stage::Dial);
  std::optional<ClientError> kept;
  const std::size_t n = addresses.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Instant now = SteadyClock::now();
    if (now >= deadline) break;
    const auto remaining = static_cast<std::uint64_t>(std::min<std::size_t>(n - i, 0xFFFFFFFFu));
    // With three addresses and 9 s left the first gets 3 s; if it fails after 1 s, the remaining 8
    // s are split in two and the second gets 4 s. The last address gets all that is left.
    const Duration slice = (deadline - now) / static_cast<Duration::rep>(remaining);
    // The division can round down to zero when less than one clock tick per address remains.
    if (slice <= Duration::zero()) break;
    const Instant attempt_deadline = std::min(now + slice, deadline);
    auto result = attempt_full_setup(addresses[i], attempt_deadline, in);
    if (result) return result;
    // The flag is read again because it may have been set after the attempt had already failed for
    // another reason.
    if (result.error().cancelled || is_cancelled(*in.cancel)) return cancelled();
    // Keeps the error with the highest stage value, so a rejected auth on one address is not
    // hidden by a refused connection on another. On a tie the earlier error stays.
    if (!kept || result.error().error.stage() > kept->stage()) kept = result.error().error;
  }
  if (kept) return tl::unexpected(AttemptError{*kept, false});
  return attempt_fail(Stage::Dial);
}

std::optional<Instant> checked_add(Instant now, Duration d) {
  // Compares against the room left before the clock's maximum, since adding first would overflow
  // for a very long duration.
  if (d > Instant::max() - now) return std::nullopt;
  return now + d;
}

}  // namespace

// ---- Stage and errors ----

std::string_view display_name(Stage stage) {
  switch (stage) {
    case Stage::Url:
      return "relay_url";
    case Stage::Dial:
      return "relay_dial";
    case Stage::Token:
      return "relay_token";
    case Stage::AuthSend:
      return "relay_auth_send";
    case Stage::AuthResponse:
      return "relay_auth_response";
    case Stage::AuthUnexpected:
      return "relay_auth_unexpected";
    case Stage::Subscribe:
      return "relay_subscribe";
    case Stage::WaitOnline:
      return "relay_wait_online";
    case Stage::TransportSend:
      return "relay_transport_send";
    case Stage::Read:
      return "relay_read";
    case Stage::ServerClose:
      return "relay_server_close";
  }
  return "relay_unknown";
}

std::string_view variant_name(Stage stage) {
  // The order must match the enumerators of Stage, because the value serves as the index; a value
  // beyond the table reads as Unknown.
  static constexpr std::string_view kNames[] = {
      "Url",       "Dial",       "Token",         "AuthSend", "AuthResponse", "AuthUnexpected",
      "Subscribe", "WaitOnline", "TransportSend", "Read",     "ServerClose"};
  const auto i = static_cast<std::size_t>(stage);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

ClientError ClientError::stage(Stage stage, std::string_view) {
  return ClientError(stage);
}

std::string ClientError::message() const {
  return "relay client failed at stage " + std::string(display_name(stage_));
}

std::string ClientError::debug() const {
  return "ClientError::Stage { stage: " + std::string(variant_name(stage_)) + ", detail: \"" +
         detail_ + "\" }";
}

std::string AuthMaterial::debug() const {
  // Indexed by the active alternative, so the order must follow the alternatives of the variant in
  // value.
  static constexpr std::string_view kNames[] = {"HashedSecret", "PlainSecret", "Mgmt", "Binary"};
  return "AuthMaterial::" + std::string(kNames[value.index()]) + "([redacted])";
}

// Makes the token anew on each call for the two secret forms, so their expiry counts from the
// moment of the call. The other two carry a finished token, whose expiry is not touched.
tl::expected<secret::Bytes, auth::AuthError> AuthMaterial::token() const {
  struct Visitor {
    tl::expected<secret::Bytes, auth::AuthError> operator()(const HashedSecret& m) const {
      return auth::generate_token_binary(m.hashed.span(), m.ttl);
    }
    tl::expected<secret::Bytes, auth::AuthError> operator()(const PlainSecret& m) const {
      const auto text = m.secret.reveal();
      // The SHA-256 of the text becomes the HMAC key, so from here on a plain secret takes the
      // same path as a hashed one.
      secret::Array<32> key(auth::hash_auth_secret(
          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
      return auth::generate_token_binary(key.span(), m.ttl);
    }
    tl::expected<secret::Bytes, auth::AuthError> operator()(const Mgmt& m) const {
      return auth::token_binary_from_mgmt(m.token);
    }
    tl::expected<secret::Bytes, auth::AuthError> operator()(const Binary& m) const {
      return m.token;
    }
  };
  return std::visit(Visitor{}, value);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view ip, std::uint16_t port) {
  SocketAddress a;
  const std::string text(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  // inet_pton stops at the first null byte, so text with more behind it would be judged by its
  // front part alone.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // Numeric addresses only, IPv4 before IPv6; no name lookup takes place. The port is stored in
  // network byte order.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Replaces the earlier extra roots, not the built-in ones. Dropping the cached configuration makes
// the next TLS attempt build a new one, and clearing failed lets it try again after bad roots.
void set_extra_trust_anchors(std::string pem) {
  auto& s = tls_settings();
  std::lock_guard lock(s.mutex);
  s.extra_pem = std::move(pem);
  s.config.reset();
  s.failed = false;
}

// ---- Connecting ----

RelayClient::RelayClient(std::unique_ptr<ws::Session> session, std::string instance_address,
                         PeerId local_peer_id)
    : session_(std::move(session)),
      instance_address_(std::move(instance_address)),
      local_peer_id_(local_peer_id) {}
RelayClient::RelayClient(RelayClient&&) noexcept = default;
RelayClient& RelayClient::operator=(RelayClient&&) noexcept = default;
RelayClient::~RelayClient() = default;

ClientResult<RelayClient> RelayClient::connect(std::string_view relay_url,
                                               std::string_view local_key,
                                               const AuthMaterial& auth, Duration timeout) {
  return connect_legacy_controlled(relay_url, local_key, auth, timeout, nullptr, nullptr);
}

ClientResult<RelayClient> RelayClient::connect_with_protect(std::string_view relay_url,
                                                            std::string_view local_key,
                                                            const AuthMaterial& auth,
                                                            Duration timeout,
                                                            ProtectHook protect) {
  return connect_legacy_controlled(relay_url, local_key, auth, timeout, std::move(protect),
                                   nullptr);
}

// Resolves the host by itself and passes the addresses on. The URL is parsed here for host and
// port, and again in connect_with_addresses_until, which needs the full target.
ClientResult<RelayClient> RelayClient::connect_legacy_controlled(
    std::string_view relay_url, std::string_view local_key, const AuthMaterial& auth,
    Duration timeout, ProtectHook protect, CancelFlag cancel) {
  // Fixed before the name lookup, so the time spent there counts against the caller's time-out.
  const auto deadline = checked_add(SteadyClock::now(), timeout);
  if (!deadline) return tl::unexpected(err(Stage::Dial));
  auto ws_url = url::relay_to_ws_url(relay_url);
  if (!ws_url) return tl::unexpected(err(Stage::Url));
  auto target = url::ws_target(*ws_url);
  if (!target) return tl::unexpected(err(Stage::Url));

  std::string host = target->host;
  // An IPv6 literal stands in brackets in a URL, but getaddrinfo expects it without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target->port);
  if (host.find('\0') != std::string::npos ||
      ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    return tl::unexpected(err(Stage::Dial));
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(sockaddr_storage)) {
      // Skips families that the dialing code does not handle and entries that would not fit into
      // the storage copied to below.
      continue;
    }
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    addresses.push_back(a);
  }
  ::freeaddrinfo(found);
  // getaddrinfo watches neither the deadline nor the cancel flag, so the time is tested once it
  // has returned.
  if (SteadyClock::now() >= *deadline) return tl::unexpected(err(Stage::Dial));
  return connect_with_addresses_until(relay_url, local_key, auth, addresses, *deadline,
                                      std::move(protect), std::move(cancel));
}

ClientResult<RelayClient> RelayClient::connect_with_addresses(
    std::string_view relay_url, std::string_view local_key, const AuthMaterial& auth,
    const std::vector<SocketAddress>& addresses, Duration timeout, ProtectHook protect) {
  const auto deadline = checked_add(SteadyClock::now(), timeout);
  if (!deadline) return tl::unexpected(err(Stage::Dial));
  return connect_with_addresses_until(relay_url, local_key, auth, addresses, *deadline,
                                      std::move(protect), nullptr);
}

// The shared end of all connect paths. The token and the auth frame are made once and used for
// every address, so nothing is dialed when the URL or the auth material is unusable.
ClientResult<RelayClient> RelayClient::connect_with_addresses_until(
    std::string_view relay_url, std::string_view local_key, const AuthMaterial& auth,
    const std::vector<SocketAddress>& addresses, Instant deadline, ProtectHook protect,
    CancelFlag cancel) {
  if (is_cancelled(cancel)) return tl::unexpected(err(Stage::Dial));
  auto ws_url = url::relay_to_ws_url(relay_url);
  if (!ws_url) return tl::unexpected(err(Stage::Url));
  auto target = url::ws_target(*ws_url);
  if (!target) return tl::unexpected(err(Stage::Url));
  const PeerId local_id = PeerId::hash_id(local_key);
  auto token = auth.token();
  if (!token) return tl::unexpected(err(Stage::Token));
  auto frame = messages::marshal_auth(local_id, token->span());
  if (!frame) return tl::unexpected(err(Stage::AuthSend));
  // The frame carries the token: wiped once the set-up is over.
  secret::Bytes auth_frame(*frame);
  // auth_frame now holds its own copy, so the plain vector is wiped at once instead of staying in
  // memory during the dialing.
  secret::wipe(frame->data(), frame->size());

  const SetupInputs in{&*target, auth_frame.span(), &protect, &cancel};
  auto result = attempt_addresses_with_budget(addresses, deadline, in);
  // The cancelled mark ends here: the caller gets only the ClientError, which for a cancellation
  // reads as Dial.
  if (!result) return tl::unexpected(result.error().error);
  return RelayClient(std::move(result->session), std::move(result->instance_url), local_id);
}

// ---- Operations ----

ws::Stream* RelayClient::shared_write_stream() {
  // Over TLS there is no stream to share, because plain bytes written to it would bypass this
  // interface; callers must be ready for null.
  return session_->stream().is_tls() ? nullptr : &session_->stream();
}

bool RelayClient::has_buffered_message() const {
  return session_->has_buffered_message();
}

void RelayClient::set_wake_fd(int fd) {
  session_->stream().set_wake_fd(fd);
}

ClientResult<void> RelayClient::send_frame(std::span<const std::uint8_t> frame, Stage stage) {
  if (!session_->send_binary(frame)) return tl::unexpected(err(stage));
  return {};
}

ClientResult<void> RelayClient::send_transport(std::string_view peer_key,
                                               std::span<const std::uint8_t> payload) {
  const PeerId dest = PeerId::hash_id(peer_key);
  auto frame = messages::marshal_transport(dest, payload);
  if (!frame) return tl::unexpected(err(Stage::TransportSend));
  auto sent = send_frame(*frame, Stage::TransportSend);
  // Counts frames that were written, not those that could not be built or sent.
  if (sent) ++transport_sent_;
  return sent;
}

ClientResult<void> RelayClient::subscribe_peer_state(std::string_view peer_key) {
  const PeerId id = PeerId::hash_id(peer_key);
  auto frame = messages::marshal_subscribe_peer_state({&id, 1});
  return send_frame(*frame, Stage::Subscribe);
}

ClientResult<void> RelayClient::unsubscribe_peer_state(std::string_view peer_key) {
  const PeerId id = PeerId::hash_id(peer_key);
  auto frame = messages::marshal_unsubscribe_peer_state({&id, 1});
  return send_frame(*frame, Stage::Subscribe);
}

ClientResult<std::optional<RelayEvent>> RelayClient::poll_once() {
  return poll_with(std::nullopt);
}

ClientResult<std::optional<RelayEvent>> RelayClient::poll_until(Instant deadline) {
  return poll_with(deadline);
}

// Reads at most one message and turns it into an event. An empty result means that there is
// nothing to hand on: a time-out, a ping, a text message or a health check answered here. With a
// deadline the read is bounded by it, otherwise by the session's own read time-out.
ClientResult<std::optional<RelayEvent>> RelayClient::poll_with(std::optional<Instant> deadline) {
  using messages::MsgType;
  auto m = deadline ? session_->read_message_until(*deadline) : session_->read_message();
  // Done before the result is examined, so that dropped messages are also reported when the read
  // ends in a time-out or an error.
  for (const auto& dropped : session_->take_dropped()) note_dropped(dropped);
  if (!m) {
    if (m.error() == ws::ReadError::TimedOut) return std::nullopt;
    return tl::unexpected(err(Stage::Read));
  }
  if (m->opcode == ws::kClose) return RelayEvent{RelayEvent::ServerClose{}};
  if (m->opcode != ws::kBinary) return std::nullopt;
  const auto& f = m->data;
  // Ensures that the version and type bytes exist before the switch reads the type.
  if (f.size() < 2 || f[0] != messages::kVersion) return tl::unexpected(err(Stage::Read));
  switch (static_cast<MsgType>(f[1])) {
    case MsgType::Transport: {
      // A frame of exactly this length is valid and gives an event with an empty payload.
      if (f.size() < 2 + messages::kPeerIdSize) return tl::unexpected(err(Stage::Read));
      ++transport_received_;
      RelayEvent::Transport t;
      t.from = PeerId::from_bytes(std::span<const std::uint8_t, messages::kPeerIdSize>(
          f.data() + 2, messages::kPeerIdSize));
      t.payload.assign(f.begin() + 2 + messages::kPeerIdSize, f.end());
      return RelayEvent{std::move(t)};
    }
    case MsgType::Close:
      return RelayEvent{RelayEvent::ServerClose{}};
    case MsgType::HealthCheck: {
      // The answer consists of the two header bytes alone. Health checks are answered only while
      // someone polls, so a client that stops polling also stops answering.
      static constexpr std::uint8_t kEcho[2] = {messages::kVersion,
                                                static_cast<std::uint8_t>(MsgType::HealthCheck)};
      if (!session_->send_binary(kEcho)) return tl::unexpected(err(Stage::Read));
      ++health_checks_;
      return std::nullopt;
    }
    case MsgType::PeersOnline: {
      auto ids = messages::unmarshal_peer_ids(f);
      if (!ids) return tl::unexpected(err(Stage::Read));
      return RelayEvent{RelayEvent::PeersOnline{std::move(*ids)}};
    }
    case MsgType::PeersWentOffline: {
      auto ids = messages::unmarshal_peer_ids(f);
      if (!ids) return tl::unexpected(err(Stage::Read));
      return RelayEvent{RelayEvent::PeersWentOffline{std::move(*ids)}};
    }
    default:
      // An unknown type is an error, not something to skip; the same goes for known types that the
      // relay is not expected to send here.
      return tl::unexpected(err(Stage::Read));
  }
}

// Returns the next transport message. Peer state events that arrive before it are read and
// discarded, so a caller that needs them must use the poll methods.
ClientResult<RelayEvent::Transport> RelayClient::recv_transport_until(Instant deadline) {
  while (true) {
    // The deadline is tested between reads only; a read in progress ends by the read time-out, so
    // the return can come later by that much.
    if (SteadyClock::now() >= deadline) return tl::unexpected(err(Stage::Read));
    auto event = poll_once();
    if (!event) return tl::unexpected(event.error());
    if (!*event) continue;
    if (auto* t = std::get_if<RelayEvent::Transport>(&(*event)->value)) return std::move(*t);
    if (std::holds_alternative<RelayEvent::ServerClose>((*event)->value)) {
      return tl::unexpected(err(Stage::ServerClose));
    }
  }
}

ClientResult<void> RelayClient::wait_online_and_subscribe(std::string_view peer_key,
                                                          Duration timeout) {
  // The subscription goes out first, since the loop below waits for the PeersOnline message that
  // reports the peer.
  if (auto sub = subscribe_peer_state(peer_key); !sub) return sub;
  const PeerId target = PeerId::hash_id(peer_key);
  // A time-out beyond the clock's range waits without a limit.
  const auto deadline = checked_add(SteadyClock::now(), timeout).value_or(Instant::max());
  // Collects the ids of all PeersOnline messages so far. Other events read during the wait,
  // transport messages included, are discarded, while a server close ends it.
  std::unordered_set<PeerId, messages::PeerIdHash> seen;
  while (true) {
    if (SteadyClock::now() >= deadline) return tl::unexpected(err(Stage::WaitOnline));
    auto event = poll_once();
    if (!event) return tl::unexpected(event.error());
    if (!*event) continue;
    if (auto* online = std::get_if<RelayEvent::PeersOnline>(&(*event)->value)) {
      seen.insert(online->ids.begin(), online->ids.end());
      if (seen.contains(target)) return {};
    } else if (std::holds_alternative<RelayEvent::ServerClose>((*event)->value)) {
      return tl::unexpected(err(Stage::ServerClose));
    }
  }
}

ClientResult<void> RelayClient::set_io_timeout(std::optional<Duration> timeout) {
  // Zero and negative durations are refused before either time-out changes; an empty value is
  // passed on to the stream as it is.
  if (timeout && *timeout <= Duration::zero()) return tl::unexpected(err(Stage::Read));
  session_->stream().set_read_timeout(timeout);
  session_->stream().set_write_timeout(timeout);
  return {};
}

// Takes the client by value, so the caller has to move it in and the connection ends with this
// call. A client that was moved from has no session, and nothing is sent.
void RelayClient::close(RelayClient client) {
  if (!client.session_) return;
  // The relay's own close message goes out before the WebSocket close frame, because no data
  // message may follow that frame. Both results are ignored, as the session is dropped either way.
  static constexpr std::uint8_t kClose[2] = {messages::kVersion,
                                             static_cast<std::uint8_t>(messages::MsgType::Close)};
  (void)client.session_->send_binary(kClose);
  (void)client.session_->send_close();
  client.session_.reset();
}

}  // namespace orvane::relay_client
