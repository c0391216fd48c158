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

// Records the type of every socket it is shown, and whether it was already connected (too
// late to protect) or, for UDP, not yet bound.
class TypeRecorder final : public SocketProtector {
 public:
  // Every socket is accepted, so recording has no effect on the lookup. The counters change under
  // the mutex because the calls come from runtime threads.
  tl::expected<void, ProtectError> protect(int fd) override {
    int type = 0;
    socklen_t len = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // getpeername succeeds only when the socket has a peer, so a zero return means the socket was
    // connected before it was shown here.
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    std::lock_guard lock(mutex);
    (type == SOCK_STREAM ? tcp : udp)++;
    if (connected) late++;
    // An IPv6 address is longer than sockaddr_in and is cut to fit, but its port lies at the same
    // offset, so the zero test works for both families.
    if (type == SOCK_DGRAM && local.sin_port == 0) unbound_udp++;
    return {};
  }
  std::mutex mutex;
  int tcp = 0;
  int udp = 0;
  int late = 0;
  int unbound_udp = 0;
};

bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  // The current flags are read first so that IFF_UP is added to them. If the read fails, nothing
  // is written back.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Probes by binding a UDP socket to ::1 with port 0, which fails where IPv6 is disabled. A failed
// open leaves ec set and skips the bind. The socket closes on return, so no port stays taken.
bool ipv6_loopback() {
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::udp::socket s(io);
  s.open(boost::asio::ip::udp::v6(), ec);
  if (!ec) s.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  return !ec;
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
  // The steps run in this order and stop at the first failure. unshare moves the calling thread,
  // and threads and child processes created later inherit its namespace, so call this before
  // making a Runtime or starting a server. Every successful unshare gives a new, empty namespace,
  // so devices and routes of an earlier test are not visible.
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && bring_loopback_up();
}

// Packets to 198.51.100.7 leave through one end of a veth pair towards a hardware address nobody
// has, so the other end drops them: a silent address.
const auto kSilent = boost::asio::ip::make_address("198.51.100.7");

// The shell inherits the caller's namespace, so enter_own_namespace must have succeeded first. The
// && chain stops at the first failing command and gives a non-zero status. The permanent neighbour
// entry matters: without it the kernel would try to resolve the address by ARP and report the host
// as unreachable, and the connect would fail instead of staying pending.
bool add_silent_address() {
  return std::system(
             "ip link add orvdrop0 type veth peer name orvdrop1 && "
             "ip link set orvdrop0 up && ip link set orvdrop1 up && "
             "ip addr add 192.0.2.1/24 dev orvdrop0 && "
             "ip route add 198.51.100.0/24 dev orvdrop0 && "
             "ip neigh add 198.51.100.7 lladdr 02:00:00:00:00:02 dev orvdrop0 nud permanent") == 0;
}

// Gives up after 500 sleeps of 10 ms, about 5 s, without reporting it. The checks after the call
// have to notice that the condition was not reached.
template <typename Predicate>
void wait_for(Predicate ready) {
  for (int i = 0; i < 500 && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(RaceInNamespaceTest, DroppedAddressDelaysTheNextByTheStagger) {
  if (!enter_own_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_TRUE(add_silent_address());
  asio::io_context server_io;
  // Nobody calls accept on this listener. The kernel completes connections into its backlog, which
  // is enough for a client's connect to succeed.
  asio::ip::tcp::acceptor server(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  auto clock = std::make_shared<async::ManualClock>();
  auto protector = std::make_shared<transport_test::RecordingProtector>();
  transport_test::Runtime runtime;
  // The coroutine takes all it needs as parameters by value, so its frame owns them while it runs
  // on the runtime's threads.
  auto task = [](std::vector<Endpoint> list, SharedProtector p,
                 std::shared_ptr<async::Clock> c) -> asio::awaitable<std::optional<Endpoint>> {
    auto uri = parse_uri("https://h.example");
    auto addresses = std::make_shared<const std::vector<Endpoint>>(std::move(list));
    auto socket = co_await connect_uri(*uri, std::move(p), addresses, std::move(c));
    if (!socket) co_return std::nullopt;
    co_return socket->remote_endpoint();
  };
  auto future = runtime.start(task({{kSilent, 443}, server.local_endpoint()}, protector, clock));
  // Both conditions are needed: the first socket has been shown to the protector, and a timer is
  // waiting on the clock. Advancing earlier could move the time before the stagger timer exists.
  wait_for([&] { return protector->calls() == 1 && clock->pending() >= 1; });
  // The stagger is 250 ms. At 249 ms the second address must still be untouched, and the next
  // single millisecond releases it.
  clock->advance(std::chrono::milliseconds(249));
  // This is real time, not the manual clock: it gives the runtime threads a chance to start a
  // second attempt too early, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(protector->calls(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  auto winner = future.get();
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, server.local_endpoint());
}

TEST(DnsTcpConnectTest, SilentServerTimesOutAtTheLimit) {
  if (!enter_own_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_TRUE(add_silent_address());
  transport_test::Runtime runtime;
  // No limit given: 5 s; a given limit replaces it.
  for (auto limit : {std::optional<std::chrono::nanoseconds>(),
                     std::optional<std::chrono::nanoseconds>(std::chrono::seconds(2))}) {
    // A fresh clock and protector for each limit keep the pending timers and call counts of one
    // pass out of the next.
    auto clock = std::make_shared<async::ManualClock>();
    auto protector = std::make_shared<transport_test::RecordingProtector>();
    ProtectedRuntimeProvider provider(protector, clock);
    auto task = [](ProtectedRuntimeProvider p, std::optional<std::chrono::nanoseconds> l)
        -> asio::awaitable<tl::expected<void, IoError>> {
      const Endpoint server(kSilent, 53);
      auto socket = co_await p.connect_tcp(server, std::nullopt, l);
      if (!socket) co_return tl::unexpected(socket.error());
      co_return tl::expected<void, IoError>{};
    };
    auto future = runtime.start(task(provider, limit));
    wait_for([&] { return clock->pending() >= 1; });
    // The socket has been shown to the protector by the time the connect is waiting on its timer.
    ASSERT_EQ(protector->calls(), 1u);
    const auto full = limit.value_or(std::chrono::seconds(5));
    // Stops one millisecond short of the limit, at 4999 ms for the default and 1999 ms for the
    // given 2 s. The attempt must still be pending there, and the last millisecond ends it.
    clock->advance(std::chrono::duration_cast<async::Duration>(full) -
                   std::chrono::milliseconds(1));
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(std::chrono::milliseconds(1));
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "DNS TCP connect timed out");
    EXPECT_EQ(result.error().code, std::errc::timed_out);
  }
}

// Starts a real unbound for every test, in a namespace and a temporary directory of that test's
// own, and sends the lookups to it.
class ProtectedDnsInteropTest : public ::testing::Test {
 protected:
  // The namespace comes before everything that depends on it: the IPv6 probe needs its loopback,
  // unbound must inherit it to own port 53 there, and the runtime's threads must be created inside
  // it.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/sbin/unbound")) GTEST_SKIP() << "unbound is not installed";
    if (!enter_own_namespace()) GTEST_SKIP() << "needs root for a network namespace";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/orvane-dns-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream conf(dir_ / "unbound.conf");
    ipv6_ = ipv6_loopback();
    // The empty username and chroot keep unbound from changing user or root directory. With
    // rrset-roundrobin off, records come back in the order written here, which the order checks
    // need. The static zone answers from the local data alone: a name without data does not exist,
    // while textonly.test exists but has no address records. The IPv6 lines are written only if
    // ::1 can be bound, since unbound could not listen there otherwise.
    conf << "server:\n  interface: 127.0.0.1\n  port: 53\n  do-daemonize: no\n  username: \"\"\n"
         << (ipv6_ ? "  interface: ::1\n  access-control: ::1/128 allow\n" : "")
         << "  chroot: \"\"\n  directory: \"" << dir_.string() << "\"\n  pidfile: \"\"\n"
         << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  do-ip6: "
         << (ipv6_ ? "yes" : "no") << "\n"
         << "  access-control: 127.0.0.0/8 allow\n  rrset-roundrobin: no\n"
         << "  module-config: \"iterator\"\n  local-zone: \"test.\" static\n"
         << "  local-data: \"multi.test. IN A 192.0.2.1\"\n"
         << "  local-data: \"multi.test. IN A 192.0.2.2\"\n"
         << "  local-data: \"multi.test. IN AAAA 2001:db8::1\"\n"
         << "  local-data: \"textonly.test. IN TXT \\\"no address here\\\"\"\n";
    // With name compression each A record takes 16 bytes, so 60 of them take 960, more than the
    // 512 bytes of a plain DNS answer over UDP. The truncation test depends on this.
    for (int i = 1; i <= 60; ++i) {
      conf << "  local-data: \"big.test. IN A 198.51.100." << i << "\"\n";
    }
    // Closing flushes the buffered text, so unbound reads a complete file.
    conf.close();
    // With -d unbound stays in the foreground, so the Process object holds the server itself.
    unbound_ = std::make_unique<transport_test::Process>(std::vector<std::string>{
        "/usr/sbin/unbound", "-d", "-c", (dir_ / "unbound.conf").string()});
    // Waits up to about 5 s for port 53 to accept TCP, which also serves as the sign that UDP
    // queries can be sent.
    for (int i = 0; i < 500 && !port_open(53); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(port_open(53)) << "unbound did not start";
    runtime_ = std::make_unique<transport_test::Runtime>();
  }
  // Runs after a skipped SetUp too, when the pointers are null and dir_ is empty. The runtime goes
  // first so that no coroutine is still talking to unbound, and the directory goes last because
  // unbound works in it.
  void TearDown() override {
    runtime_.reset();
    unbound_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Blocks until the lookup is done, which also keeps the local resolver alive for as long as its
  // coroutine runs.
  tl::expected<std::vector<Endpoint>, ProtectedDnsError> resolve(std::string host,
                                                                 SharedProtector p,
                                                                 std::string server = "127.0.0.1") {
    auto resolver = ProtectedResolver::from_name_servers({asio::ip::make_address(server)}, p);
    return runtime_->run(resolver->resolve(std::move(host), 443));
  }

  std::filesystem::path dir_;
  bool ipv6_ = false;
  std::unique_ptr<transport_test::Process> unbound_;
  std::unique_ptr<transport_test::Runtime> runtime_;
  // gtest builds a new fixture for each test, so the counters start at zero.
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
  // The two A records come in configuration order, followed by the AAAA record.
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  EXPECT_GE(recorder_->udp, 1);
  EXPECT_EQ(recorder_->late, 0);
  EXPECT_EQ(recorder_->unbound_udp, 0);
}

TEST_F(ProtectedDnsInteropTest, IPv6ServerAnswersReachTheUnconnectedSocket) {
  if (!ipv6_) GTEST_SKIP() << "no IPv6 loopback here";
  auto result = resolve("multi.test", recorder_, "::1");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->size(), 3u);
  EXPECT_EQ(recorder_->late, 0);
}

// Both names lie in the static zone. The first does not exist at all, while the second exists with
// just a TXT record, and the two cases must stay distinguishable.
TEST_F(ProtectedDnsInteropTest, NoSuchNameFailsAndNoAddressRecordsIsNoAddresses) {
  EXPECT_EQ(resolve("missing.test", recorder_).error(), ProtectedDnsError::LookupFailed);
  EXPECT_EQ(resolve("textonly.test", recorder_).error(), ProtectedDnsError::NoAddresses);
}

TEST_F(ProtectedDnsInteropTest, TruncatedAnswerFallsBackToProtectedTcp) {
  auto result = resolve("big.test", recorder_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 60u);
  // The first record of the configuration is still in front, so the order survives the change to
  // TCP.
  EXPECT_EQ(result->front().address().to_string(), "198.51.100.1");
  EXPECT_GE(recorder_->tcp, 1);
  EXPECT_EQ(recorder_->late, 0);
}

// A refusal is reported as a failed lookup, not as an error of its own. The call count shows that
// the protector really was asked.
TEST_F(ProtectedDnsInteropTest, RefusingProtectorFailsTheLookup) {
  auto refusing = std::make_shared<transport_test::RecordingProtector>(true);
  EXPECT_EQ(resolve("multi.test", refusing).error(), ProtectedDnsError::LookupFailed);
  EXPECT_GE(refusing->calls(), 1u);
}

TEST_F(ProtectedDnsInteropTest, SourceFollowsSystemConfigurationThenUpdates) {
  auto source = ProtectedDnsSource::create({});
  ASSERT_TRUE(source);
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // the source is pointed at it.
  std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.1\nsearch test\n";
  source->set_system_config_path((dir_ / "resolv.conf").string());
  // The search list turns "multi" into "multi.test", which has two A records and one AAAA record.
  auto searched = runtime_->run(source->resolve("multi", 443, recorder_));
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->size(), 3u);

  // After an update the explicit servers are used, with no search list.
  ASSERT_TRUE(source->update_name_servers({asio::ip::make_address("127.0.0.1")}));
  EXPECT_TRUE(runtime_->run(source->resolve("multi.test", 443, recorder_)));
  // Without the search list the bare name is looked up as it stands and no longer finds the
  // records of multi.test.
  EXPECT_EQ(runtime_->run(source->resolve("multi", 443, recorder_)).error(),
            ProtectedDnsError::LookupFailed);
}

}  // namespace
}  // namespace orvane::grpc_transport
