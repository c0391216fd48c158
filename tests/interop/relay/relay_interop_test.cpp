// Our relay client and our WebSocket server side against independent peers: the npm package
// "ws" on Node (plain and TLS with a test CA) and `openssl s_server`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "core/relay_client/client.h"
#include "core/relay_client/fake_relay_server.h"
#include "core/relay_client/ws.h"
#include "tests/support/child_process.h"
#include "tests/support/npm/npm.h"
#include "tests/support/temp_dir.h"
#include "tests/support/turn/test_pki.h"

namespace orvane::relay_client {
namespace {

using namespace std::chrono_literals;

const AuthMaterial kAuth{AuthMaterial::Binary{secret::Bytes(std::vector<std::uint8_t>{1, 2})}};

// Both failures put their reason in `why`, which the fixture turns into a skip, so a machine
// without node or without the package does not fail the tests.
std::optional<std::filesystem::path> ws_modules(std::string& why) {
  if (!support::find_program("node")) {
    why = "node is not installed";
    return std::nullopt;
  }
  auto installed = support::npm::install("ws", "8.18.0");
  if (!installed) {
    why = installed.error();
    return std::nullopt;
  }
  return installed->modules;
}

// Waits for a line matching `pattern` in a child's output; the first group.
std::optional<std::string> await_output(support::Child& child, const std::regex& pattern,
                                        Duration limit = 20s) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    std::smatch m;
    // The output collected so far is searched afresh on each round, so a line printed before the
    // call is found as well. The search precedes the exit check, so a child that printed its line
    // and then ended still matches.
    const std::string out = child.output();
    if (std::regex_search(out, m, pattern)) return m[1].str();
    if (!child.running()) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Gives the same keys in two forms: file paths for child processes, and PEM text in `pki` for
// set_extra_trust_anchors. The files are written in the constructor, so the paths can be used at
// once; keep the object in scope while a child needs them.
struct Pki {
  support::TempDir dir{"orvane-relay-pki"};
  testing_turn::TestPki pki;
  explicit Pki(const std::vector<std::string>& names)
      : pki(testing_turn::make_test_pki(names, {"127.0.0.1"})) {
    testing_turn::write_pki(pki, dir.path());
  }
  std::string cert() const { return (dir / "cert.pem").string(); }
  std::string key() const { return (dir / "key.pem").string(); }
  std::string ca() const { return (dir / "ca.pem").string(); }
};

class RelayInteropTest : public ::testing::Test {
 protected:
  // GTEST_SKIP here keeps the test body from running, so node() can dereference modules_ without a
  // check.
  void SetUp() override {
    std::string why;
    modules_ = ws_modules(why);
    if (!modules_) GTEST_SKIP() << why;
  }
  // The anchors outlive a test, so they are cleared here, which happens even when an ASSERT ended
  // the body early.
  void TearDown() override { set_extra_trust_anchors(""); }

  support::Child node(std::vector<std::string> args) {
    std::vector<std::string> argv{"node", WS_PEER_JS, modules_->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::Child::spawn(argv);
  }

  std::optional<std::filesystem::path> modules_;
};

// poll_once answers in two layers: an outer error ends the wait, while an empty inner value means
// no event yet and leads to another poll. The callers set a 50 ms I/O timeout, so a quiet
// connection returns here often enough for the deadline to count. An error and a timeout both give
// nullopt.
std::optional<RelayEvent> next_event(RelayClient& c, Duration limit = 10s) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    auto e = c.poll_once();
    if (!e) return std::nullopt;
    if (*e) return std::move(**e);
  }
  return std::nullopt;
}

std::string payload_text(const std::optional<RelayEvent>& e) {
  if (!e) return "<none>";
  auto* t = std::get_if<RelayEvent::Transport>(&e->value);
  return t ? std::string(t->payload.begin(), t->payload.end()) : "<other event>";
}

std::vector<std::uint8_t> text(std::string_view s) {
  return {s.begin(), s.end()};
}

void exercise_ws_server(const std::string& url, std::uint16_t port, support::Child& server) {
  const auto address = *SocketAddress::parse("127.0.0.1", port);
  auto client = RelayClient::connect_with_addresses(url, "our-key", kAuth, {address}, 10s, nullptr);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->instance_address(), "rel://node-relay");
  ASSERT_TRUE(client->set_io_timeout(50ms));

  ASSERT_TRUE(client->send_transport("peer", text("hello")));
  EXPECT_EQ(payload_text(next_event(*client)), "hello");
  ASSERT_TRUE(client->send_transport("peer", text("fragments")));
  EXPECT_EQ(payload_text(next_event(*client)), "fragmented-reply");
  ASSERT_TRUE(client->send_transport("peer", text("ping")));
  EXPECT_EQ(payload_text(next_event(*client)), "pong:p1");
  // 8820 is the size of the whole message, relay framing included; the payload inside is 38 bytes
  // shorter, 8820 - 38 = 8782.
  ASSERT_TRUE(client->send_transport("peer", text("big:8820")));
  auto big = next_event(*client);
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<RelayEvent::Transport>(big->value).payload.size(), 8782u);
  // One past the cap is dropped alone: the next message comes over the same connection.
  ASSERT_TRUE(client->send_transport("peer", text("big:8821")));
  ASSERT_TRUE(client->send_transport("peer", text("hello")));
  EXPECT_EQ(payload_text(next_event(*client)), "hello");

  // The close request ends the connection it is sent on, so it gets a client and a key of its own.
  auto second =
      RelayClient::connect_with_addresses(url, "our-key-2", kAuth, {address}, 10s, nullptr);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->set_io_timeout(50ms));
  ASSERT_TRUE(second->send_transport("peer", text("close")));
  auto closing = next_event(*second);
  ASSERT_TRUE(closing);
  EXPECT_TRUE(std::holds_alternative<RelayEvent::ServerClose>(closing->value));
  RelayClient::close(std::move(*second));
  // The server's close was answered: ws completed its closing handshake with its own code.
  EXPECT_TRUE(await_output(server, std::regex("CLOSED (1000)")));
}

TEST_F(RelayInteropTest, OurClientAgainstWsServerPlainAndTls) {
  auto plain = node({"server"});
  auto port = await_output(plain, std::regex("LISTENING (\\d+)"));
  ASSERT_TRUE(port) << plain.output();
  exercise_ws_server("rel://127.0.0.1:" + *port, static_cast<std::uint16_t>(std::stoi(*port)),
                     plain);

  Pki pki({"localhost"});
  // Set before the client dials: the test CA is otherwise unknown, and the TLS handshake would be
  // refused.
  set_extra_trust_anchors(pki.pki.ca_pem);
  auto secure = node({"server", pki.cert(), pki.key()});
  auto tls_port = await_output(secure, std::regex("LISTENING (\\d+)"));
  ASSERT_TRUE(tls_port) << secure.output();
  // The URL's host is the TLS server name, though the address is given.
  exercise_ws_server("rels://localhost:" + *tls_port,
                     static_cast<std::uint16_t>(std::stoi(*tls_port)), secure);
}

// ---- Our server side ----

// A TLS server session on memory buffers, for the test's own echo server.
class TlsServerEngine final : public ws::TlsEngine {
 public:
  // The session works on two memory buffers: receive() fills in_ with bytes from the peer, and
  // take_outgoing() empties out_. SSL_set_bio hands both to ssl_, so SSL_free in the destructor
  // releases them too.
  explicit TlsServerEngine(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty in_ must read as "try again", not as end of stream. With -1 OpenSSL reports
    // SSL_ERROR_WANT_READ, which receive() and read() take to mean that more bytes are needed.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~TlsServerEngine() override { SSL_free(ssl_); }
  // During the handshake each batch of bytes moves it on as far as it can go, and the replies
  // gather in out_. Afterwards the bytes just wait in in_ for read() to decrypt them.
  bool receive(std::span<const std::uint8_t> data) override {
    BIO_write(in_, data.data(), static_cast<int>(data.size()));
    if (!SSL_is_init_finished(ssl_)) {
      const int r = SSL_do_handshake(ssl_);
      if (r <= 0 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) failed_ = true;
    }
    return !failed_;
  }
  // Returns 0 when there is nothing to deliver yet, which includes an unfinished handshake. The
  // peer's close_notify becomes Eof, and other errors become Failed.
  tl::expected<std::size_t, ws::IoError> read(std::span<std::uint8_t> out) override {
    if (!SSL_is_init_finished(ssl_)) return 0;
    const int r = SSL_read(ssl_, out.data(), static_cast<int>(out.size()));
    if (r > 0) return static_cast<std::size_t>(r);
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return 0;
    return tl::unexpected(e == SSL_ERROR_ZERO_RETURN ? ws::IoError::Eof : ws::IoError::Failed);
  }
  bool write(std::span<const std::uint8_t> data) override {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
  }
  void take_outgoing(std::vector<std::uint8_t>& out) override {
    const std::size_t n = BIO_ctrl_pending(out_);
    const std::size_t base = out.size();
    out.resize(base + n);
    if (n > 0) BIO_read(out_, out.data() + base, static_cast<int>(n));
  }
  bool handshake_complete() const override { return SSL_is_init_finished(ssl_) == 1; }
  bool failed() const override { return failed_; }

 private:
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  bool failed_ = false;
};

// Echoes every binary message over TLS and our server-side WebSocket.
class TlsEchoServer {
 public:
  explicit TlsEchoServer(const Pki& pki) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_file(ctx_, pki.cert().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key().c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address held port 0 for bind, so the kernel chose one and getsockname read it back. This
    // happens before the acceptor starts and the constructor returns, so port() is final from the
    // first call.
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes accept4 fail, which ends the loop; a connection that
        // slips in after stop_ is set is closed unserved.
        if (fd < 0 || stop_.load()) {
          if (fd >= 0) ::close(fd);
          return;
        }
        connections_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~TlsEchoServer() {
    stop_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor is joined first, because it alone adds to connections_ and the loop below needs
    // the vector to stand still. The listener is closed and ctx_ freed once the threads that use
    // them have ended.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int fd) {
    auto stream = std::make_unique<ws::Stream>(fd);
    // Bounds the waits on the socket, so that a silent client does not hold this thread, and with
    // it the destructor's join, for ever.
    stream->set_read_timeout(10s);
    stream->set_write_timeout(10s);
    stream->set_tls(std::make_unique<TlsServerEngine>(ctx_));
    if (!stream->tls_handshake()) return;
    auto rest = ws::server_upgrade(*stream);
    if (!rest) return;
    ws::Session session(std::move(stream), ws::Role::Server, std::move(*rest));
    while (true) {
      auto m = session.read_message();
      if (!m || m->opcode == ws::kClose) return;
      // Other opcodes get no answer from this loop, so the pong that the client checks for has to
      // come from within the session.
      if (m->opcode == ws::kBinary && !session.send_binary(m->data)) return;
    }
  }

  SSL_CTX* ctx_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// A client still running after 60 s has no status, which ends the checks. The search includes the
// newline, so "size 8820" does not match a line "size 88201". The order of the results is not
// checked.
void expect_client_results(support::Child& client, const std::vector<std::string>& expected) {
  auto status = client.wait(60s);
  const std::string out = client.output();
  ASSERT_TRUE(status) << out;
  EXPECT_EQ(*status, 0) << out;
  for (const auto& line : expected) {
    EXPECT_NE(out.find("RESULT " + line + "\n"), std::string::npos) << line << "\n" << out;
  }
}

TEST_F(RelayInteropTest, WsClientAgainstOurServerSidePlainAndTls) {
  auto server = FakeRelayServer::start();
  auto plain = node({"client", "ws://127.0.0.1:" + std::to_string(server->port()) + "/relay",
                     "relay"});
  // Relay mode: frames addressed to the client's own id come back through the server.
  expect_client_results(plain, {"fragments ok", "pong x1", "size 8820", "oversized closed 1009",
                                "handshake closed 1005"});

  Pki pki({"localhost"});
  TlsEchoServer echo(pki);
  auto secure = node({"client", "wss://localhost:" + std::to_string(echo.port()) + "/relay",
                      "echo", pki.ca()});
  // The same results as through the relay but for the last: 1000 is the code for a normal closure,
  // whereas 1005 is what gets reported when a close frame carries no code. 1009 means that a
  // message was too big.
  expect_client_results(secure, {"fragments ok", "pong x1", "size 8820", "oversized closed 1009",
                                 "handshake closed 1000"});
}

// ---- openssl s_server ----

TEST(RelayTlsRefusalTest, WrongNameOrUnknownCaFailsAtDial) {
  if (!support::find_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  Pki other_name({"other.example"});
  Pki unknown({"localhost"});
  // Runs no server. It lends its CA to the second case, so that an anchor is set there, yet not
  // the one that signed the server's certificate.
  Pki trusted_ca({"localhost"});
  struct Case {
    const Pki* server;
    std::string trusted_pem;
  };
  const Case cases[] = {
      {&other_name, other_name.pki.ca_pem},  // trusted CA, certificate for another name
      {&unknown, trusted_ca.pki.ca_pem},     // right name, CA not trusted
  };
  for (const auto& c : cases) {
    set_extra_trust_anchors(c.trusted_pem);
    auto server = support::Child::spawn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         c.server->cert(), "-key", c.server->key(), "-www"});
    auto port = await_output(server, std::regex("ACCEPT [^:]*:(\\d+)"));
    ASSERT_TRUE(port) << server.output();
    auto client = RelayClient::connect_with_addresses(
        "rels://localhost:" + *port, "k", kAuth,
        {*SocketAddress::parse("127.0.0.1", static_cast<std::uint16_t>(std::stoi(*port)))}, 10s,
        nullptr);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().stage(), Stage::Dial);
  }
  // There is no fixture here to clear the anchors, so the test does it itself.
  set_extra_trust_anchors("");
}

}  // namespace
}  // namespace orvane::relay_client
