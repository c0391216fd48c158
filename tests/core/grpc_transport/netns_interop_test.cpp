// Tests inside a network namespace that this test process creates for itself: the protected
// resolver against unbound on port 53, and the connection race against an address whose packets
// a route in the namespace drops.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/grpc_transport/protected_dns.h"
#include "lib/async/manual_clock.h"
#include "tests/core/grpc_transport/test_util.h"
#include "tests/support/grpc_fake/process.h"

namespace orvane::grpc_transport {
namespace {

namespace asio = boost::asio;

// Records the type of every socket it is shown.
class TypeRecorder final : public SocketProtector {
 public:
  tl::expected<void, ProtectError> protect(int fd) override {
    int type = 0;
    socklen_t len = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    std::lock_guard lock(mutex);
    (type == SOCK_STREAM ? tcp : udp)++;
    return {};
  }
  std::mutex mutex;
  int tcp = 0;
  int udp = 0;
};

bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Moves the process (and the threads it makes afterwards) into a fresh namespace of its own, so
// fixed ports and all traffic stay inside it; false when that is not possible here.
bool enter_own_namespace() {
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && bring_loopback_up();
}

TEST(RaceInNamespaceTest, DroppedAddressDelaysTheNextByTheStagger) {
  if (!enter_own_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  // Packets to 198.51.100.7 leave through one end of a veth pair towards a hardware address
  // nobody has, so the other end drops them: a silent address.
  ASSERT_EQ(
      std::system("ip link add orvdrop0 type veth peer name orvdrop1 && "
                  "ip link set orvdrop0 up && ip link set orvdrop1 up && "
                  "ip addr add 192.0.2.1/24 dev orvdrop0 && "
                  "ip route add 198.51.100.0/24 dev orvdrop0 && "
                  "ip neigh add 198.51.100.7 lladdr 02:00:00:00:00:02 dev orvdrop0 nud permanent"),
      0);
  asio::io_context server_io;
  asio::ip::tcp::acceptor server(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  auto clock = std::make_shared<async::ManualClock>();
  auto protector = std::make_shared<transport_test::RecordingProtector>();
  transport_test::Runtime runtime;
  auto task = [](std::vector<Endpoint> list, SharedProtector p,
                 std::shared_ptr<async::Clock> c) -> asio::awaitable<std::optional<Endpoint>> {
    auto uri = parse_uri("https://h.example");
    auto addresses = std::make_shared<const std::vector<Endpoint>>(std::move(list));
    auto socket = co_await connect_uri(*uri, std::move(p), addresses, std::move(c));
    if (!socket) co_return std::nullopt;
    co_return socket->remote_endpoint();
  };
  auto future = runtime.start(task(
      {{asio::ip::make_address("198.51.100.7"), 443}, server.local_endpoint()}, protector, clock));
  for (int i = 0; i < 500 && !(protector->calls() == 1 && clock->pending() >= 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock->advance(std::chrono::milliseconds(249));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(protector->calls(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  auto winner = future.get();
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, server.local_endpoint());
}

class ProtectedDnsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/sbin/unbound")) GTEST_SKIP() << "unbound is not installed";
    if (!enter_own_namespace()) GTEST_SKIP() << "needs root for a network namespace";
    char tmpl[] = "/tmp/orvane-dns-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream conf(dir_ / "unbound.conf");
    conf << "server:\n  interface: 127.0.0.1\n  port: 53\n  do-daemonize: no\n  username: \"\"\n"
         << "  chroot: \"\"\n  directory: \"" << dir_.string() << "\"\n  pidfile: \"\"\n"
         << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  do-ip6: no\n"
         << "  access-control: 127.0.0.0/8 allow\n  rrset-roundrobin: no\n"
         << "  module-config: \"iterator\"\n  local-zone: \"test.\" static\n"
         << "  local-data: \"multi.test. IN A 192.0.2.1\"\n"
         << "  local-data: \"multi.test. IN A 192.0.2.2\"\n"
         << "  local-data: \"multi.test. IN AAAA 2001:db8::1\"\n"
         << "  local-data: \"textonly.test. IN TXT \\\"no address here\\\"\"\n";
    for (int i = 1; i <= 60; ++i) {
      conf << "  local-data: \"big.test. IN A 198.51.100." << i << "\"\n";
    }
    conf.close();
    unbound_ = std::make_unique<transport_test::Process>(std::vector<std::string>{
        "/usr/sbin/unbound", "-d", "-c", (dir_ / "unbound.conf").string()});
    for (int i = 0; i < 500 && !port_open(53); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(port_open(53)) << "unbound did not start";
    runtime_ = std::make_unique<transport_test::Runtime>();
  }
  void TearDown() override {
    runtime_.reset();
    unbound_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  tl::expected<std::vector<Endpoint>, ProtectedDnsError> resolve(std::string host,
                                                                 SharedProtector p) {
    auto resolver = ProtectedResolver::from_name_servers({asio::ip::make_address("127.0.0.1")}, p);
    return runtime_->run(resolver->resolve(std::move(host), 443));
  }

  std::filesystem::path dir_;
  std::unique_ptr<transport_test::Process> unbound_;
  std::unique_ptr<transport_test::Runtime> runtime_;
  std::shared_ptr<TypeRecorder> recorder_ = std::make_shared<TypeRecorder>();
};

TEST_F(ProtectedDnsInteropTest, AddressesKeepAnswerOrderAndEverySocketIsProtected) {
  auto result = resolve("multi.test", recorder_);
  ASSERT_TRUE(result) << to_string(result.error());
  std::vector<std::string> got;
  for (const auto& e : *result) {
    EXPECT_EQ(e.port(), 443);
    got.push_back(e.address().to_string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  EXPECT_GE(recorder_->udp, 1);
}

TEST_F(ProtectedDnsInteropTest, NoSuchNameFailsAndNoAddressRecordsIsNoAddresses) {
  EXPECT_EQ(resolve("missing.test", recorder_).error(), ProtectedDnsError::LookupFailed);
  EXPECT_EQ(resolve("textonly.test", recorder_).error(), ProtectedDnsError::NoAddresses);
}

TEST_F(ProtectedDnsInteropTest, TruncatedAnswerFallsBackToProtectedTcp) {
  auto result = resolve("big.test", recorder_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 60u);
  EXPECT_EQ(result->front().address().to_string(), "198.51.100.1");
  EXPECT_GE(recorder_->tcp, 1);
}

TEST_F(ProtectedDnsInteropTest, RefusingProtectorFailsTheLookup) {
  auto refusing = std::make_shared<transport_test::RecordingProtector>(true);
  EXPECT_EQ(resolve("multi.test", refusing).error(), ProtectedDnsError::LookupFailed);
  EXPECT_GE(refusing->calls(), 1u);
}

TEST_F(ProtectedDnsInteropTest, SourceFollowsSystemConfigurationThenUpdates) {
  auto source = ProtectedDnsSource::create({});
  ASSERT_TRUE(source);
  std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.1\nsearch test\n";
  source->set_system_config_path((dir_ / "resolv.conf").string());
  auto searched = runtime_->run(source->resolve("multi", 443, recorder_));
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->size(), 3u);

  // After an update the explicit servers are used, with no search list.
  ASSERT_TRUE(source->update_name_servers({asio::ip::make_address("127.0.0.1")}));
  EXPECT_TRUE(runtime_->run(source->resolve("multi.test", 443, recorder_)));
  EXPECT_EQ(runtime_->run(source->resolve("multi", 443, recorder_)).error(),
            ProtectedDnsError::LookupFailed);
}

}  // namespace
}  // namespace orvane::grpc_transport
