// A generation's start-up against real services it finds in its login: a coturn STUN server
// (found through the management's STUN entries, a silent server before it) gives the shared
// socket's server-reflexive address, and the in-process relay server over TLS becomes the home
// relay, while a plain relay address in the same list is never accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/encryption/keys.h"
#include "core/relay_client/client.h"
#include "core/relay_client/fake_relay_server.h"
#include "core/virarov/session/session.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/platform/fake_platform.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/session/scripted_data_plane.h"
#include "tests/support/session/session_fakes.h"
#include "tests/support/turn/coturn.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;
using Clock = std::chrono::steady_clock;
namespace pb = orvane::control::v1;
namespace session_fakes = ::support::session_fakes;

// A UDP socket on loopback that takes datagrams and never answers.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
      throw std::runtime_error("silent UDP server");
    }
    port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class StartupServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)spdlog::default_logger(); }

  // Runs one generation with this login until the data plane has its inputs, then stops it.
  support::ScriptedDataPlaneLog::Started start_with(pb::AuthenticateResponse login,
                                                    Clock::duration* took = nullptr) {
    session_fakes::answer_logins(mgmt, std::move(login));
    mgmt.add_subscribe({mgmt_test::SendUpdate{session_fakes::bare_map(1)}, mgmt_test::Hang{}});
    SessionEnvironment env;
    env.data_plane = support::scripted_data_plane(log);
    env.channel.extra_roots_pem = mgmt.ca_pem() + rendezvous.ca_pem();
    ConnectedSessionConfig config;
    config.management_url = "https://127.0.0.1:" + std::to_string(mgmt.port());
    config.private_key = secret::Array<32>(encryption::PrivateKey::generate().bytes());
    config.udp_bind = *SocketAddr::parse("127.0.0.1:0");
    config.selection_store = std::make_shared<model::selection_store::InMemorySelectionStore>();
    auto session =
        Session::new_with_platform_cache(std::move(config), {}, platform, {}, std::move(env));
    const auto start = Clock::now();
    auto task = async::spawn(runtime.executor(), std::move(*Session::run_owned(session)));
    const auto connected = session_fakes::ms_until_connected(*platform, start, 60s);
    if (took) *took = Clock::now() - start;
    session->control().stop();
    auto result = task.join_blocking();
    EXPECT_TRUE(connected) << "the generation never reported Connected";
    EXPECT_TRUE(result && *result);
    std::lock_guard lock(log->mutex);
    if (log->started.empty()) throw std::runtime_error("no generation reached its data plane");
    return log->started.front();
  }

  pb::AuthenticateResponse login() {
    return session_fakes::login_reply("127.0.0.1:" + std::to_string(rendezvous.port()));
  }

  mgmt_test::FakeManagement mgmt;
  rendezvous_test::FakeRendezvous rendezvous;
  std::shared_ptr<support::FakePlatform> platform = std::make_shared<support::FakePlatform>();
  std::shared_ptr<support::ScriptedDataPlaneLog> log =
      std::make_shared<support::ScriptedDataPlaneLog>();
  async::Runtime runtime{"startup-services", 2};
};

void add_stun(pb::AuthenticateResponse& login, const std::string& address,
              pb::EndpointTransport transport = pb::ENDPOINT_TRANSPORT_UDP) {
  auto* stun = login.mutable_service_endpoints()->add_stun_servers();
  stun->set_address(address);
  stun->set_transport(transport);
}

TEST_F(StartupServices, TheStunServerAfterASilentOneGivesTheSharedSocketsMappedAddress) {
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "turnserver is not installed";
  auto coturn = testing_turn::Coturn::start({}, testing_turn::make_test_pki({"localhost"}, {}));
  ASSERT_TRUE(coturn) << "coturn did not come up";
  SilentServer silent;
  auto with_stun = login();
  const std::string live = "127.0.0.1:" + std::to_string(coturn->port());
  // Entries the lookup passes over, then the silent server, then coturn: the four the lookup
  // examines at most.
  add_stun(with_stun, "stun:" + live, pb::ENDPOINT_TRANSPORT_HTTPS);
  add_stun(with_stun, "turn:" + live);
  add_stun(with_stun, "stun:127.0.0.1:" + std::to_string(silent.port()));
  add_stun(with_stun, "stun:" + live);
  Clock::duration took{};
  const auto started = start_with(std::move(with_stun), &took);
  ASSERT_EQ(started.direct.host_candidates.size(), 1u);
  EXPECT_EQ(started.direct.host_candidates[0], started.local);
  ASSERT_TRUE(started.direct.srflx) << "no server-reflexive address from coturn";
  // On loopback the server sees the shared socket itself.
  EXPECT_EQ(started.direct.srflx->mapped, started.local);
  EXPECT_EQ(started.direct.srflx->base, started.local);
  // The silent server had its three attempts before coturn was asked.
  EXPECT_GE(took, 3 * kStunAttemptWait);
}

TEST_F(StartupServices, WithOnlySilentOrUnusableStunEntriesThereIsNoMappedAddress) {
  SilentServer silent;
  auto with_stun = login();
  add_stun(with_stun, "stun:127.0.0.1:" + std::to_string(silent.port()));
  add_stun(with_stun, "stun:no-such-host.invalid:3478");
  const auto started = start_with(std::move(with_stun));
  // The host candidate still carries the run.
  ASSERT_EQ(started.direct.host_candidates.size(), 1u);
  EXPECT_FALSE(started.direct.srflx);
}

TEST_F(StartupServices, TheTlsRelayNamedInTheLoginBecomesHomeAndAPlainOneIsNotAccepted) {
  const auto pki = testing_turn::make_test_pki({}, {"127.0.0.1"});
  relay_client::set_extra_trust_anchors(pki.ca_pem);
  auto secure = relay_client::FakeRelayServer::start_tls({pki.cert_pem, pki.key_pem});
  auto plain = relay_client::FakeRelayServer::start();
  auto with_relay = login();
  auto* relay = with_relay.mutable_service_endpoints()->mutable_relay_endpoint();
  // The plain relay comes first: were it accepted, it would be tried as home first.
  relay->add_urls(plain->dial_url());
  relay->add_urls(secure->dial_url());
  relay->set_auth_payload("relay-token-payload");
  relay->set_auth_signature("c2lnbmF0dXJlLXRoaXJ0eS10d28tYnl0ZXMtbG9uZyE=");
  const auto started = start_with(std::move(with_relay));
  relay_client::set_extra_trust_anchors("");
  EXPECT_EQ(started.home_relay, secure->dial_url());
  EXPECT_EQ(started.authorized_relays, std::set<std::string>{secure->dial_url()});
}

}  // namespace
}  // namespace orvane::virarov::session
