// TLS name rules, the protected gRPC channel's connect path and the HTTPS byte stream, against
// an in-process TLS peer and a gRPC C++ server with certificates of a test CA.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/grpc_transport/grpc_channel.h"
#include "core/grpc_transport/https_stream.h"
#include "lib/async/manual_clock.h"
#include "tests/core/grpc_transport/test_util.h"
#include "tests/core/grpc_transport/tls_peer.h"
#include "tests/support/free_port.h"
#include "tests/support/grpc_fake/fake_server.h"
#include "tests/support/grpc_fake/process.h"

namespace orvane::grpc_transport {
namespace {

namespace asio = boost::asio;
using transport_test::RecordingProtector;
using transport_test::TlsPeer;

// Waits up to about 5 s of real time. The peer's thread records a handshake on its own schedule,
// so a client can be connected before the count has changed.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

class TlsTest : public ::testing::Test {
 protected:
  // The certificates are created once and shared by all tests of the suite, which only read them.
  static void SetUpTestSuite() { pki_ = new transport_test::TestPki(); }
  static void TearDownTestSuite() { delete pki_; }

  tl::expected<Channel, TransportError> channel(std::string endpoint, std::vector<Endpoint> list,
                                                ChannelSettings settings = {}) {
    // The test CA is filled in only when the caller left the roots unset. An empty string counts
    // as set, so a test can ask for a channel that does not know this CA.
    if (!settings.extra_roots_pem) settings.extra_roots_pem = pki_->ca_pem;
    return runtime_.run(connect_https_resolved(endpoint, std::move(list), protector_, settings));
  }

  // Copies the result into plain fields, so a test can check success, error and stream separately.
  struct StreamOutcome {
    bool ok = false;
    std::optional<ProtectedHttpsError> error;
    std::shared_ptr<TlsStream> stream;  // kept open so the peer finishes its side
  };
  // Runs one HTTPS connect with the test CA as an extra root and waits for the outcome. A null
  // protector means the fixture's recording one.
  StreamOutcome stream(std::string url, std::vector<Endpoint> list,
                       SharedProtector protector = nullptr) {
    HttpsStreamOptions options;
    options.extra_roots_pem = pki_->ca_pem;
    // The parameters are taken by value, so the coroutine frame owns the URL and options until the
    // connect is done.
    auto task = [](std::string url, std::vector<Endpoint> list, SharedProtector protector,
                   HttpsStreamOptions options) -> asio::awaitable<StreamOutcome> {
      auto s = co_await connect_https_stream_resolved(url, std::move(list), std::move(protector),
                                                      options);
      StreamOutcome out;
      out.ok = s.has_value();
      if (s) {
        out.stream = std::move(*s);
      } else {
        out.error = s.error();
      }
      co_return out;
    };
    return runtime_.run(
        task(std::move(url), std::move(list), protector ? protector : protector_, options));
  }

  static transport_test::TestPki* pki_;
  transport_test::Runtime runtime_;
  std::shared_ptr<RecordingProtector> protector_ = std::make_shared<RecordingProtector>();
};

transport_test::TestPki* TlsTest::pki_ = nullptr;

// The first two cases share the same bad URI and differ in the list, which shows that an empty
// list is reported before the URI is looked at. An endpoint without a scheme, such as
// localhost:443, counts as insecure and not as invalid.
TEST_F(TlsTest, EndpointChecksComeBeforeAnySocket) {
  const Endpoint somewhere{asio::ip::make_address("127.0.0.1"), 9};
  const struct {
    std::string endpoint;
    std::vector<Endpoint> list;
    TransportError::Kind kind;
    std::string text;
  } cases[] = {
      {"not a uri",
       {},
       TransportError::Kind::NoResolvedAddresses,
       "no resolved addresses were supplied for the gRPC endpoint"},
      {"not a uri",
       {somewhere},
       TransportError::Kind::InvalidEndpoint,
       "invalid gRPC endpoint: invalid URI"},
      {"http://localhost",
       {somewhere},
       TransportError::Kind::InsecureTransport,
       "insecure gRPC transport rejected; HTTPS is required"},
      {"localhost:443",
       {somewhere},
       TransportError::Kind::InsecureTransport,
       "insecure gRPC transport rejected; HTTPS is required"},
  };
  for (const auto& c : cases) {
    auto result = channel(c.endpoint, c.list);
    ASSERT_FALSE(result) << c.endpoint;
    EXPECT_EQ(result.error().kind, c.kind) << c.endpoint;
    EXPECT_EQ(result.error().message(), c.text);
  }
  // The host 1.2.3 is neither an IPv4 address nor a valid DNS name, as its last label is numeric.
  // The URI itself parses, so the error comes from the TLS name check and is carried as the cause.
  auto invalid_name = channel("https://1.2.3", {somewhere});
  ASSERT_FALSE(invalid_name);
  ASSERT_TRUE(invalid_name.error().cause);
  EXPECT_EQ(invalid_name.error().cause->message(), "invalid TLS server name: 1.2.3");
  // None of the cases above got as far as opening a socket.
  EXPECT_EQ(protector_->calls(), 0u);
}

TEST_F(TlsTest, ChannelReachesTheGrpcServerByNameOrAddress) {
  transport_test::EchoServer server(pki_->server_cert, pki_->server_key);
  const Endpoint at{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(server.port())};
  // The scheme is matched without regard to case. The port in the URI does not decide where the
  // connection goes: both endpoints reach the server through the supplied address.
  for (std::string endpoint : {"HTTPS://localhost:8443", "https://127.0.0.1"}) {
    auto result = channel(endpoint, {at});
    ASSERT_TRUE(result) << endpoint << ": " << result.error().message();
    EXPECT_TRUE((*result)->connected());
  }
}

// One server presents a certificate that does not fit the name. The other has a fitting one, but
// the client is not given the test CA. Both must end as handshake failures.
TEST_F(TlsTest, CertificateProblemsFailTheHandshake) {
  transport_test::EchoServer wrong(pki_->wrong_cert, pki_->wrong_key);
  transport_test::EchoServer right(pki_->server_cert, pki_->server_key);
  auto at = [](const transport_test::EchoServer& s) {
    return Endpoint{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.port())};
  };
  ChannelSettings no_extra;
  // Set to empty on purpose: left unset, channel() would put the test CA in.
  no_extra.extra_roots_pem = "";
  const struct {
    Endpoint address;
    ChannelSettings settings;
  } cases[] = {{at(wrong), {}}, {at(right), no_extra}};
  for (const auto& c : cases) {
    auto result = channel("https://localhost", {c.address}, c.settings);
    ASSERT_FALSE(result);
    // The outer message stays general, and the handshake detail is found in the cause. The
    // redacted text is the same for both cases.
    EXPECT_EQ(result.error().message(),
              "failed to connect protected gRPC channel: transport error");
    EXPECT_EQ(result.error().redacted(), "transport connect failed (endpoint withheld)");
    ASSERT_TRUE(result.error().cause);
    EXPECT_EQ(result.error().cause->kind, TlsConnectorError::Kind::Handshake);
    EXPECT_EQ(result.error().cause->message().rfind("TLS handshake failed: ", 0), 0u);
  }
}

// The name in the URI decides both what is sent to the server and what the certificate is checked
// against, while the address list only says where to connect.
TEST_F(TlsTest, DnsNamesGetSniAndIpLiteralsDoNot) {
  TlsPeer by_name(pki_->server_cert, pki_->server_key);
  ASSERT_TRUE(channel("https://localhost", {by_name.endpoint()}));
  // Waiting for the count comes first, because the peer's thread may still be recording the
  // handshake when the client already has its channel.
  ASSERT_TRUE(eventually([&] { return by_name.handshakes() == 1; }));
  EXPECT_EQ(by_name.server_name(), "localhost");
  // ALPN offers exactly "h2"; the peer chose nothing and the channel still connected.
  EXPECT_EQ(by_name.client_alpn(), "h2");

  TlsPeer ip_only(pki_->ip_only_cert, pki_->ip_only_key);
  ASSERT_TRUE(channel("https://127.0.0.1", {ip_only.endpoint()}));
  ASSERT_TRUE(eventually([&] { return ip_only.handshakes() == 1; }));
  // The peer stores an empty string when the client sent no server name.
  EXPECT_EQ(ip_only.server_name(), "");

  // The same peer and address as before, now asked for by DNS name: a certificate that names only
  // an IP address must be refused.
  auto named = channel("https://localhost", {ip_only.endpoint()});
  ASSERT_FALSE(named);
  ASSERT_TRUE(named.error().cause);
  EXPECT_EQ(named.error().cause->kind, TlsConnectorError::Kind::Handshake);

  // A bracketed IPv6 host is an IP server name without its brackets, for the channel and for
  // the HTTPS stream alike; a certificate naming only a DNS name does not serve it.
  TlsPeer v6_named(pki_->server_cert, pki_->server_key);
  ASSERT_TRUE(channel("https://[::1]:8443", {v6_named.endpoint()}));
  ASSERT_TRUE(eventually([&] { return v6_named.handshakes() == 1; }));
  EXPECT_EQ(v6_named.server_name(), "");
  EXPECT_TRUE(stream("https://[::1]/authorize", {v6_named.endpoint()}).ok);
  TlsPeer dns_only(pki_->wrong_cert, pki_->wrong_key);
  auto v6_refused = channel("https://[::1]", {dns_only.endpoint()});
  ASSERT_FALSE(v6_refused);
  ASSERT_TRUE(v6_refused.error().cause);
  EXPECT_EQ(v6_refused.error().cause->kind, TlsConnectorError::Kind::Handshake);
  // The HTTPS stream reports the same refusal through its own error type.
  EXPECT_EQ(stream("https://[::1]/", {dns_only.endpoint()}).error,
            ProtectedHttpsError::TlsHandshake);
}

// `openssl s_server` as an independent TLS peer. It takes part in no ALPN negotiation, so it
// selects nothing for our "h2"; "-www" keeps it from reading standard input.
class OpensslServer {
 public:
  OpensslServer(const std::filesystem::path& cert, const std::filesystem::path& key)
      : process_({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.string(),
                  "-key", key.string(), "-www"}) {
    for (int i = 0; i < 5 && port_ == 0; ++i) {
      const std::string line = process_.read_line();
      if (line.rfind("ACCEPT ", 0) == 0) port_ = std::stoi(line.substr(line.rfind(':') + 1));
    }
  }
  Endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
  bool started() const { return port_ != 0; }

 private:
  transport_test::Process process_;
  std::uint16_t port_ = 0;
};

TEST_F(TlsTest, OpensslServerPeerChecksNamesAndAlpnChoiceIsNotChecked) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  const struct {
    std::filesystem::path cert, key;
    std::string endpoint;
    bool connects;
  } cases[] = {
      {pki_->server_cert, pki_->server_key, "https://localhost", true},
      {pki_->ip_only_cert, pki_->ip_only_key, "https://127.0.0.1", true},
      {pki_->wrong_cert, pki_->wrong_key, "https://localhost", false},
  };
  for (const auto& c : cases) {
    // Each case gets a server of its own, which ends with the loop pass, since the certificate is
    // fixed at start.
    OpensslServer server(c.cert, c.key);
    ASSERT_TRUE(server.started());
    auto result = channel(c.endpoint, {server.endpoint()});
    // The two fitting certificates must connect although the server selects no ALPN protocol, and
    // the third must fail because of its name.
    EXPECT_EQ(result.has_value(), c.connects) << c.endpoint;
    if (!result) {
      ASSERT_TRUE(result.error().cause);
      EXPECT_EQ(result.error().cause->kind, TlsConnectorError::Kind::Handshake);
    }
  }
}

TEST_F(TlsTest, HandshakeThatNeverCompletesHitsTheConnectLimit) {
  // Without a certificate the peer accepts the connection and does not answer, so the client's
  // handshake waits until the limit.
  TlsPeer silent;
  auto clock = std::make_shared<async::ManualClock>();
  ChannelSettings settings;
  settings.clock = clock;
  settings.extra_roots_pem = pki_->ca_pem;
  // Started directly and not through channel(), which would block here while the test still has to
  // advance the clock. That is also why the test CA is set by hand above.
  auto future = runtime_.start(
      connect_https_resolved("https://localhost", {silent.endpoint()}, protector_, settings));
  // The accepted connection shows that the TCP part is done and that what remains is the
  // handshake.
  ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
  // The limit is 30 s: after 29 the connect must still be pending, and one more second ends it.
  clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::seconds(1));
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TransportError::Kind::Connect);
  // The error kind is the same as for other connect failures, so this flag is what marks the
  // timeout.
  EXPECT_TRUE(result.error().timed_out);
}

TEST_F(TlsTest, HttpsStreamOffersHttp11AndChecksTheName) {
  TlsPeer peer(pki_->server_cert, pki_->server_key);
  auto ok = stream("https://localhost:8443/oauth/token", {peer.endpoint()});
  ASSERT_TRUE(ok.ok);
  ASSERT_TRUE(eventually([&] { return peer.handshakes() == 1; }));
  EXPECT_EQ(peer.client_alpn(), "http/1.1");
  EXPECT_EQ(peer.server_name(), "localhost");
  // The same certificate serves the DNS name and the address 127.0.0.1.
  auto by_ip = stream("https://127.0.0.1/", {peer.endpoint()});
  EXPECT_TRUE(by_ip.ok);

  TlsPeer wrong(pki_->wrong_cert, pki_->wrong_key);
  // Keeps the port reserved while the test runs, so that nothing else can start listening on it.
  const support::RefusedPort closed;
  const Endpoint refused{asio::ip::make_address("127.0.0.1"), closed.port()};
  auto refusing = std::make_shared<RecordingProtector>(true);
  // The cases follow the connect path from its start: URL, address list, socket protection, TCP
  // connect and TLS handshake. The last one differs from the channel, where 1.2.3 fails as an
  // invalid name: here it is reported as a handshake failure.
  const struct {
    std::string url;
    std::vector<Endpoint> list;
    SharedProtector protector;
    ProtectedHttpsError error;
  } cases[] = {
      {"http://localhost/", {peer.endpoint()}, nullptr, ProtectedHttpsError::InvalidEndpoint},
      {"::not a url", {peer.endpoint()}, nullptr, ProtectedHttpsError::InvalidEndpoint},
      {"https://localhost/", {}, nullptr, ProtectedHttpsError::NoResolvedAddress},
      {"https://localhost/", {peer.endpoint()}, refusing, ProtectedHttpsError::Protect},
      {"https://localhost/", {refused}, nullptr, ProtectedHttpsError::Connect},
      {"https://localhost/", {wrong.endpoint()}, nullptr, ProtectedHttpsError::TlsHandshake},
      {"https://1.2.3/", {peer.endpoint()}, nullptr, ProtectedHttpsError::TlsHandshake},
  };
  for (const auto& c : cases) {
    auto out = stream(c.url, c.list, c.protector);
    ASSERT_FALSE(out.ok) << c.url;
    EXPECT_EQ(*out.error, c.error) << c.url;
  }
  // The refusing protector is used in a single case and was asked once there.
  EXPECT_EQ(refusing->calls(), 1u);
  EXPECT_EQ(to_string(ProtectedHttpsError::Protect), "HTTPS socket protection failed");
}

}  // namespace
}  // namespace orvane::grpc_transport
