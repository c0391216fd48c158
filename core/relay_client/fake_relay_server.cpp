/*
 * Runs an in-process test relay on an IPv4 listener. One thread accepts connections and gives each
 * its own handler thread; another queues health checks at an interval. A handler goes through
 * optional TLS, the WebSocket upgrade and one Auth, registers an OutQueue under its peer id, then
 * alternates between sending queued frames and reading one message. Handlers reach other peers by
 * pushing into their queues through the Registry, whose single mutex guards clients, online ids
 * and subscriptions. Stopping raises a shared flag, shuts the sockets down and joins the threads
 * before the registry is cleared.
 */
#include "core/relay_client/fake_relay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/relay_client/auth.h"
#include "core/relay_client/messages.h"
#include "core/relay_client/ws.h"
#include "lib/async/named_mutex.h"

namespace orvane::relay_client {
namespace {

using namespace std::chrono_literals;
using messages::MsgType;
using messages::PeerId;
using Clock = std::chrono::steady_clock;

constexpr auto kDefaultHealthInterval = 2s;
// Bounds each read and write during the upgrade. The write limit is not changed later, so it holds
// for the whole connection.
constexpr auto kUpgradeReadTimeout = 10s;
// Serves twice: as the socket's read time-out while Auth is awaited and as the overall deadline in
// read_auth.
constexpr auto kAuthTimeout = 5s;
// Once a client is registered, an idle read gives up this often so that the loop can look at the
// stop flag.
constexpr auto kReadTimeout = 50ms;
constexpr auto kAcceptPoll = 5ms;
// The health thread sleeps in pieces no longer than this, so a long interval does not hold up
// stop.
constexpr auto kHealthSlice = 20ms;

// One connection's outbound frames: any thread pushes, only the connection's thread sends.
// Pushing signals an eventfd that the connection polls beside its socket.
class OutQueue {
 public:
  // Non-blocking, so take() on a queue that nobody has signalled returns at once instead of
  // hanging its connection.
  OutQueue() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~OutQueue() {
    if (wake_ >= 0) ::close(wake_);
  }
  int wake_fd() const { return wake_; }
  void push(std::vector<std::uint8_t> frame) {
    {
      std::lock_guard lock(mutex_);
      // A frame pushed after close() is dropped silently; the pusher gets no sign of it.
      if (closed_) return;
      frames_.push_back(std::move(frame));
    }
    // Signalled only after the frame is in the deque, so a connection woken by it finds the frame
    // there.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // Empties the queue in one swap, so the caller sends without holding the lock. The counter is
  // reset before the swap: a push in between leaves at worst a signal for an empty queue. In the
  // reverse order that push's signal would be swallowed and its frame would wait for the next
  // wake-up or read time-out.
  std::deque<std::vector<std::uint8_t>> take() {
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    std::deque<std::vector<std::uint8_t>> out;
    out.swap(frames_);
    return out;
  }
  // The sender side is gone: nothing more is accepted.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  int wake_;
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> frames_;
  bool closed_ = false;
};

using IdSet = std::unordered_set<PeerId, messages::PeerIdHash>;

// Guarded as a whole by State::registry. `clients` and `online` can differ: signal_peer_offline
// takes an id out of `online` while its queue stays reachable. `subscriptions` maps a subscriber
// to the ids it watches, whether or not those are online.
struct Registry {
  std::unordered_map<PeerId, std::shared_ptr<OutQueue>, messages::PeerIdHash> clients;
  IdSet online;
  std::unordered_map<PeerId, IdSet, messages::PeerIdHash> subscriptions;
};

std::vector<std::uint8_t> one_id_frame(MsgType type, const PeerId& id) {
  return *messages::marshal_peer_ids({&id, 1}, static_cast<std::uint8_t>(type));
}

}  // namespace

// The server's TLS context, shared by the connection threads.
struct FakeRelayServer::Tls {
  // May stay null when creation fails; SSL_CTX_free accepts that. Each SSL session takes its own
  // reference to the context.
  SSL_CTX* ctx = nullptr;
  Tls() = default;
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// Builds the context from PEM: the first certificate is the leaf, any further ones its chain, and
// the key must match the leaf. Throws when any step fails, with the shared pointer freeing the
// half-built context.
std::shared_ptr<FakeRelayServer::Tls> load_tls(const FakeRelayServer::TlsIdentity& identity) {
  auto tls = std::make_shared<FakeRelayServer::Tls>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls->ctx) throw std::runtime_error("relay test server TLS context");
  // These BIOs read the identity's strings in place without copying, so both are freed before the
  // function ends.
  BIO* certs = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  BIO* key = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  bool loaded = certs && key;
  if (loaded) {
    X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    loaded = leaf && SSL_CTX_use_certificate(tls->ctx, leaf) == 1;
    // SSL_CTX_use_certificate took its own reference, so this one is given up whether or not the
    // call succeeded.
    X509_free(leaf);
    // Anything after the leaf is its chain.
    while (loaded) {
      X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
      if (!extra) break;
      // add0 hands `extra` over to the context on success; it is freed here only when the call
      // failed, or it would be freed twice.
      if (SSL_CTX_add0_chain_cert(tls->ctx, extra) != 1) {
        X509_free(extra);
        loaded = false;
      }
    }
  }
  if (loaded) {
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    loaded = pkey && SSL_CTX_use_PrivateKey(tls->ctx, pkey) == 1 &&
             SSL_CTX_check_private_key(tls->ctx) == 1;
    EVP_PKEY_free(pkey);
  }
  BIO_free(certs);
  BIO_free(key);
  if (!loaded) throw std::runtime_error("relay test server TLS identity did not load");
  return tls;
}

// A TLS server session on memory buffers.
class TlsServerEngine final : public ws::TlsEngine {
 public:
  // Sets up a server session between two memory BIOs: received ciphertext goes into `in_`, and
  // ciphertext to be sent collects in `out_`.
  explicit TlsServerEngine(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
    if (!ssl_) throw std::runtime_error("relay test server TLS session");
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty input buffer must mean "more to come". With -1 OpenSSL reports WANT_READ, where an
    // end-of-file result would look like a broken connection.
    BIO_set_mem_eof_return(in_, -1);
    // The session owns both BIOs from here, which is why the destructor frees only `ssl_`.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  TlsServerEngine(const TlsServerEngine&) = delete;
  TlsServerEngine& operator=(const TlsServerEngine&) = delete;
  ~TlsServerEngine() override { SSL_free(ssl_); }

  // Takes ciphertext from the socket and, until the handshake is done, pushes the handshake as far
  // as the bytes allow. WANT_READ just means that the next flight has not arrived whole. Replies
  // gather in `out_` for take_outgoing, and a failure sticks for all later calls.
  bool receive(std::span<const std::uint8_t> data) override {
    if (BIO_write(in_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
      failed_ = true;
    }
    if (!failed_ && !SSL_is_init_finished(ssl_)) {
      const int r = SSL_do_handshake(ssl_);
      if (r <= 0 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) failed_ = true;
    }
    return !failed_;
  }
  // Zero means no plaintext yet, either because the handshake is unfinished or because a record is
  // incomplete. The peer's TLS close alert becomes Eof and everything else Failed.
  tl::expected<std::size_t, ws::IoError> read(std::span<std::uint8_t> out) override {
    if (!SSL_is_init_finished(ssl_)) return 0;
    const int r = SSL_read(ssl_, out.data(), static_cast<int>(out.size()));
    if (r > 0) return static_cast<std::size_t>(r);
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return 0;
    return tl::unexpected(e == SSL_ERROR_ZERO_RETURN ? ws::IoError::Eof : ws::IoError::Failed);
  }
  // Only encrypts into `out_`; nothing reaches the peer until take_outgoing has been called and
  // its bytes sent.
  bool write(std::span<const std::uint8_t> data) override {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
  }
  // Appends to `out`, keeping what it already holds. With 10 bytes there and 30 pending it grows
  // to 40 and the read fills from offset 10; a short read cuts it back to 10.
  void take_outgoing(std::vector<std::uint8_t>& out) override {
    const std::size_t n = BIO_ctrl_pending(out_);
    const std::size_t base = out.size();
    out.resize(base + n);
    if (n > 0 && BIO_read(out_, out.data() + base, static_cast<int>(n)) != static_cast<int>(n)) {
      failed_ = true;
      out.resize(base);
    }
  }
  bool handshake_complete() const override { return SSL_is_init_finished(ssl_) == 1; }
  bool failed() const override { return failed_; }

 private:
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool failed_ = false;
};

}  // namespace

struct FakeRelayServer::State {
  async::Mutex<Registry> registry{"state"};
  std::atomic<std::uint64_t> forwarded{0};
  // While absent, read_auth accepts any token in a well-formed Auth.
  async::Mutex<std::optional<std::vector<std::uint8_t>>> token_key{"token key"};

  // The caller must hold the registry lock, of which `r` is the proof. The queue's own lock is
  // taken inside it, and OutQueue never takes the registry's, so the order cannot reverse. A frame
  // for an unknown id is dropped.
  void push_to(Registry& r, const PeerId& id, std::vector<std::uint8_t> frame) {
    if (auto it = r.clients.find(id); it != r.clients.end()) it->second->push(std::move(frame));
  }

  // Forgets the id's queue, online mark and own subscriptions. It stays in the sets of peers
  // watching it, so they hear of its next registration; no PeersWentOffline is sent from here.
  void cleanup(const PeerId& id) {
    auto r = registry.lock();
    if (auto it = r->clients.find(id); it != r->clients.end()) {
      it->second->close();
      r->clients.erase(it);
    }
    r->online.erase(id);
    r->subscriptions.erase(id);
  }
};

namespace {

using State = FakeRelayServer::State;

// Signed with `key` over its payload, and the payload's expiry not yet passed.
bool token_valid(std::span<const std::uint8_t> key, std::span<const std::uint8_t> token) {
  auto parsed = auth::unmarshal_v2_token(token);
  // At most 19 digits keeps the sum below from overflowing: nineteen nines are just under 10^19,
  // while 64 unsigned bits reach about 1.8 * 10^19.
  if (!parsed || parsed->payload.empty() || parsed->payload.size() > 19) return false;
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), parsed->payload.data(),
            parsed->payload.size(), mac, &mac_len) ||
      mac_len != parsed->signature.size() ||
      CRYPTO_memcmp(mac, parsed->signature.data(), mac_len) != 0) {
    return false;
  }
  // Reads the payload as decimal Unix seconds: "120" gives 1, then 12, then 120. A sign, space or
  // other non-digit refuses the token.
  std::uint64_t expiry = 0;
  for (const auto c : parsed->payload) {
    if (c < '0' || c > '9') return false;
    expiry = expiry * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A token is still good during the very second it expires.
  return expiry >= static_cast<std::uint64_t>(now);
}

// Reads until the first binary message, answering pings; a PeerId when it is a valid Auth.
std::optional<PeerId> read_auth(ws::Session& session, State& state) {
  const auto deadline = Clock::now() + kAuthTimeout;
  while (Clock::now() < deadline) {
    auto m = session.read_message();
    if (!m) {
      // A read time-out only leads back to the deadline test, which is made between reads and does
      // not interrupt one.
      if (m.error() == ws::ReadError::TimedOut) continue;
      return std::nullopt;
    }
    if (m->opcode != ws::kBinary) continue;
    const auto& f = m->data;
    auto type = messages::client_message_type(f);
    // The first binary message decides: anything but Auth ends the connection, with no second try.
    if (!type || *type != MsgType::Auth) return std::nullopt;
    auto auth = messages::unmarshal_auth(f);
    if (!auth) return std::nullopt;
    auto key = state.token_key.lock();
    if (*key && !token_valid(**key, auth->token)) return std::nullopt;
    return auth->peer_id;
  }
  return std::nullopt;
}

// Makes the peer reachable and tells those already watching it. If the id was registered before,
// the old queue is closed so that it takes no more frames, and the new one replaces it.
void register_client(State& state, const PeerId& id, std::shared_ptr<OutQueue> queue) {
  auto r = state.registry.lock();
  if (auto it = r->clients.find(id); it != r->clients.end()) it->second->close();
  r->clients[id] = std::move(queue);
  r->online.insert(id);
  for (const auto& [subscriber, watched] : r->subscriptions) {
    if (watched.contains(id)) state.push_to(*r, subscriber, one_id_frame(MsgType::PeersOnline, id));
  }
}

// A Transport frame names its destination on the way in and its sender on the way out, so it is
// rebuilt with `from` in place of the target. Malformed frames and unknown targets are dropped
// without an answer.
void forward(State& state, const PeerId& from, std::span<const std::uint8_t> frame) {
  auto view = messages::unmarshal_transport(frame);
  if (!view) return;
  auto out = messages::marshal_transport(from, view->payload);
  if (!out) return;
  auto r = state.registry.lock();
  // Tested under the same lock as the push, so the counter counts only frames that were really
  // queued. Queued does not mean sent.
  if (!r->clients.contains(view->peer_id)) return;
  state.push_to(*r, view->peer_id, std::move(*out));
  state.forwarded.fetch_add(1, std::memory_order_relaxed);
}

// Answers with those of the requested ids that are online now and remembers them all. If A is
// online and B is not, the reply names A, and B is announced by register_client when it arrives.
// Both functions hold the registry lock throughout, so a peer registering at the same moment
// cannot slip between reply and announcement.
void subscribe(State& state, const PeerId& from, std::span<const std::uint8_t> frame) {
  auto ids = messages::unmarshal_peer_ids(frame);
  if (!ids) return;
  auto r = state.registry.lock();
  std::vector<PeerId> reply;
  auto& watched = r->subscriptions[from];
  for (const auto& id : *ids) {
    if (r->online.contains(id)) reply.push_back(id);
    watched.insert(id);
  }
  // With none of the ids online there is no reply at all, rather than an empty list.
  if (!reply.empty() && reply.size() <= messages::kMaxPeerIds) {
    state.push_to(*r, from, *messages::marshal_peers_online(reply));
  }
}

// Registered phase; true when the connection ended by the client's Close frame.
void serve_registered(ws::Session& session, State& state, const PeerId& id, OutQueue& out,
                      const std::atomic<bool>& stop) {
  while (true) {
    if (stop.load()) return;
    // Queued frames go out before each read, on this thread alone, so frames from other peers
    // never interleave on the socket.
    for (auto& frame : out.take()) {
      if (!session.send_binary(frame)) return;
    }
    auto m = session.read_message();
    if (!m) {
      if (m.error() == ws::ReadError::TimedOut) continue;
      return;
    }
    if (m->opcode == ws::kClose) return;
    if (m->opcode != ws::kBinary) continue;
    auto type = messages::client_message_type(m->data);
    // A binary message of unknown type is skipped and the connection goes on.
    if (!type) continue;
    switch (*type) {
      case MsgType::Transport:
        forward(state, id, m->data);
        break;
      case MsgType::SubscribePeerState:
        subscribe(state, id, m->data);
        break;
      case MsgType::Close:
        // Unregisters before the WebSocket close goes out, so a client that sees the close is
        // already gone from the registry.
        state.cleanup(id);
        (void)session.send_close();
        return;
      default:
        break;  // Hello, HealthCheck echoes, Auth, UnsubscribePeerState
    }
  }
}

// Takes over `fd` and runs one connection from upgrade to cleanup. Each failed step before
// registration simply returns, as the registry knows nothing of the client yet.
void handle_client(int fd, const std::atomic<bool>& stop, std::shared_ptr<State> state,
                   const std::string& instance_url, const std::shared_ptr<FakeRelayServer::Tls>& tls) {
  // Sends small frames at once instead of letting the kernel hold them back to merge them.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  auto stream = std::make_unique<ws::Stream>(fd);
  stream->set_read_timeout(kUpgradeReadTimeout);
  stream->set_write_timeout(kUpgradeReadTimeout);
  if (tls) {
    stream->set_tls(std::make_unique<TlsServerEngine>(tls->ctx));
    if (!stream->tls_handshake()) return;
  }
  // Bytes that arrived behind the upgrade request are handed to the session, or the start of the
  // first frame would be lost.
  auto leftover = ws::server_upgrade(*stream);
  if (!leftover) return;
  // Declared before the session so that it is destroyed after it: the session's stream polls this
  // queue's eventfd without owning it.
  auto out = std::make_shared<OutQueue>();
  stream->set_read_timeout(kAuthTimeout);
  ws::Session session(std::move(stream), ws::Role::Server, std::move(*leftover));
  auto id = read_auth(session, *state);
  if (!id) return;
  auto answer = messages::marshal_auth_response(instance_url);
  // Sent directly and before registration, so no health check, peer notice or forwarded frame can
  // come ahead of the Auth response.
  if (!answer || !session.send_binary(*answer)) return;
  session.stream().set_read_timeout(kReadTimeout);
  session.stream().set_wake_fd(out->wake_fd());
  register_client(*state, *id, out);
  serve_registered(session, *state, *id, *out, stop);
  // Covers the ways out of the loop that did not unregister: stop, a failed read or write, or a
  // WebSocket close.
  state->cleanup(*id);
}

// One accepted connection and the thread serving it. The accepting thread owns them all: it joins
// those that ended as it goes, and on stop cuts the rest short and joins them, so no handler (nor
// its crypto state) outlives the server.
struct Connection {
  std::thread thread;
  // Set as the handler's last act; reap() joins only threads that have set it.
  std::atomic<bool> ended{false};
  // Guards shutdown_fd. Without it shut_down could act on a number that release had just closed
  // and the system had given to another file.
  std::mutex mutex;
  // A second descriptor of the socket, open while the handler runs, so that stop can shut the
  // socket down under a blocked read without racing the handler's own close.
  int shutdown_fd = -1;

  void shut_down() {
    std::lock_guard lock(mutex);
    // shutdown works on the socket itself, not on one descriptor, so the handler blocked on its
    // own descriptor is woken too.
    if (shutdown_fd >= 0) ::shutdown(shutdown_fd, SHUT_RDWR);
  }
  // The handler's end: the socket's last descriptor goes, so the peer sees the close now.
  void release() {
    std::lock_guard lock(mutex);
    if (shutdown_fd >= 0) ::close(shutdown_fd);
    shutdown_fd = -1;
  }
};

// Used from the accepting thread alone, so the list needs no lock.
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() { stop(); }

  void serve(int fd, const std::shared_ptr<std::atomic<bool>>& stop,
             const std::shared_ptr<State>& state, const std::string& instance_url,
             const std::shared_ptr<FakeRelayServer::Tls>& tls) {
    // Finished handlers are joined on every new connection, which keeps the list from growing with
    // the number of past clients.
    reap();
    auto conn = std::make_shared<Connection>();
    conn->shutdown_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Without the second descriptor stop could not interrupt this handler, so the connection is
    // refused.
    if (conn->shutdown_fd < 0) {
      ::close(fd);
      return;
    }
    // The closure shares ownership of `conn`, and copies the URL, so both last as long as the
    // thread. The body must not touch conn->thread, which may still be being assigned while it
    // runs.
    conn->thread = std::thread([conn, fd, stop, state, instance_url, tls] {
      handle_client(fd, *stop, state, instance_url, tls);
      conn->release();
      // The thread's crypto state goes with it rather than at process exit.
      OPENSSL_thread_stop();
      // Must stay last: once it is set, the accepting thread may join, and should then wait only
      // for the thread's exit.
      conn->ended.store(true);
    });
    live_.push_back(std::move(conn));
  }

  // Joins the handlers that have ended.
  void reap() {
    std::erase_if(live_, [](const std::shared_ptr<Connection>& conn) {
      if (!conn->ended.load()) return false;
      conn->thread.join();
      return true;
    });
  }

  // Shuts all sockets down before joining any, so the handlers wind down side by side instead of
  // one after another. The destructor may call it again and finds an empty list.
  void stop() {
    for (auto& conn : live_) conn->shut_down();
    for (auto& conn : live_) conn->thread.join();
    live_.clear();
  }

 private:
  std::vector<std::shared_ptr<Connection>> live_;
};

}  // namespace

// Binds and listens before starting any thread, so a client can connect as soon as the constructor
// returns, and a failure throws with no thread to join.
FakeRelayServer::FakeRelayServer(std::optional<std::string> instance_url,
                                 std::chrono::steady_clock::duration health_interval,
                                 const std::string& bind_address, std::uint16_t bind_port,
                                 std::shared_ptr<Tls> tls)
    : stop_(std::make_shared<std::atomic<bool>>(false)), state_(std::make_shared<State>()) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(bind_port);
  const bool parsed = ::inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) == 1;
  // The address is read back after bind because port 0 lets the system choose: if it picks 40123,
  // port_ and the dial URL carry 40123.
  socklen_t len = sizeof addr;
  if (listener >= 0) {
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (listener < 0 || !parsed || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::fcntl(listener, F_SETFL, O_NONBLOCK) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("relay test server could not listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  dial_url_ = (tls ? "rels://" : "rel://") + bind_address + ":" + std::to_string(port_);
  instance_url_ = instance_url.value_or(dial_url_);
  std::string instance = instance_url_;

  // Captures shared pointers and copies, not `this`, so the thread does not depend on the server
  // object's members.
  accept_thread_ = std::thread([listener, stop = stop_, state = state_, instance, tls] {
    Connections connections;
    while (!stop->load()) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Only a listener that is no longer one ends the loop; a pending connection that went
        // away or a full descriptor table passes.
        if (errno != EBADF && errno != EINVAL && errno != ENOTSOCK) {
          connections.reap();
          std::this_thread::sleep_for(kAcceptPoll);
          continue;
        }
        break;
      }
      connections.serve(fd, stop, state, instance, tls);
    }
    ::close(listener);
    // Runs before the thread ends, so joining the accept thread also means that every handler has
    // finished.
    connections.stop();
  });
  health_thread_ = std::thread([interval = health_interval, stop = stop_, state = state_] {
    static const std::vector<std::uint8_t> kHealth = {messages::kVersion,
                                                      static_cast<std::uint8_t>(MsgType::HealthCheck)};
    while (!stop->load()) {
      const auto until = Clock::now() + interval;
      while (!stop->load() && Clock::now() < until) {
        // Sleeps for the smallest of interval, slice and time left: an interval of 50 ms is slept
        // as roughly 20, 20 and 10 ms. If the time left has just turned negative, sleep_for
        // returns at once.
        std::this_thread::sleep_for(std::min<Clock::duration>(
            std::min<Clock::duration>(interval, kHealthSlice), until - Clock::now()));
      }
      if (stop->load()) return;
      auto r = state->registry.lock();
      // Each queue gets its own copy of the frame. The handlers send it, so a slow client does not
      // block this thread.
      for (auto& [id, queue] : r->clients) queue->push(kHealth);
    }
  });
}

std::unique_ptr<FakeRelayServer> FakeRelayServer::start() {
  return std::unique_ptr<FakeRelayServer>(new FakeRelayServer(std::nullopt, kDefaultHealthInterval));
}

std::unique_ptr<FakeRelayServer> FakeRelayServer::start_with_instance_url(
    std::string instance_url) {
  return std::unique_ptr<FakeRelayServer>(
      new FakeRelayServer(std::move(instance_url), kDefaultHealthInterval));
}

std::unique_ptr<FakeRelayServer> FakeRelayServer::start_on(
    const std::string& ipv4_address, std::uint16_t port, std::optional<std::string> instance_url) {
  return std::unique_ptr<FakeRelayServer>(
      new FakeRelayServer(std::move(instance_url), kDefaultHealthInterval, ipv4_address, port));
}

std::unique_ptr<FakeRelayServer> FakeRelayServer::start_tls(
    const TlsIdentity& identity, const std::string& ipv4_address, std::uint16_t port,
    std::optional<std::string> instance_url,
    std::optional<std::chrono::steady_clock::duration> health_interval) {
  // Loaded first, so a bad identity throws before any socket is opened.
  auto tls = load_tls(identity);
  return std::unique_ptr<FakeRelayServer>(
      new FakeRelayServer(std::move(instance_url), health_interval.value_or(kDefaultHealthInterval),
                          ipv4_address, port, std::move(tls)));
}

std::unique_ptr<FakeRelayServer> FakeRelayServer::start_with_health_interval(
    std::chrono::steady_clock::duration interval) {
  return std::unique_ptr<FakeRelayServer>(new FakeRelayServer(std::nullopt, interval));
}

FakeRelayServer::~FakeRelayServer() {
  stop();
}

std::uint64_t FakeRelayServer::forwarded_frames() const {
  return state_->forwarded.load(std::memory_order_relaxed);
}

// Applies to Auths checked from now on; clients already registered stay connected.
void FakeRelayServer::require_token_key(std::span<const std::uint8_t> key) {
  *state_->token_key.lock() = std::vector<std::uint8_t>(key.begin(), key.end());
}

// Imitates a peer going offline without cutting it off: its queue stays in `clients`, so frames
// for it are still forwarded. Later subscribers are not told that it is online until it registers
// again.
void FakeRelayServer::signal_peer_offline(std::string_view key_text) {
  const PeerId id = PeerId::hash_id(key_text);
  auto r = state_->registry.lock();
  r->online.erase(id);
  for (const auto& [subscriber, watched] : r->subscriptions) {
    if (watched.contains(id)) {
      state_->push_to(*r, subscriber, one_id_frame(MsgType::PeersWentOffline, id));
    }
  }
}

// Joins the accept thread first, since the handlers it waits for still use the registry in their
// cleanup, and clears the registry only afterwards. A repeated call, as from the destructor, finds
// nothing left to join.
void FakeRelayServer::stop() {
  stop_->store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (health_thread_.joinable()) health_thread_.join();
  auto r = state_->registry.lock_ignoring_poison();
  // A poisoned registry is left as it stands and goes away with the shared state.
  if (state_->registry.poisoned()) return;
  for (auto& [id, queue] : r->clients) queue->close();
  r->clients.clear();
  r->online.clear();
  r->subscriptions.clear();
}

}  // namespace orvane::relay_client
