/*
 * Checks how connect_uri picks addresses, races them and reports failure, using sockets on
 * loopback. A test hands a URI and an optional address list to the fixture, which wraps them in
 * the dial coroutine and runs it on the runtime's threads. A manual clock drives the delay between
 * attempts, so time passes for the race only when a test advances it. The protector's records show
 * how many sockets were opened and in which order. Refused ports and a listener with a full queue
 * stand for addresses that fail at once and addresses that never answer.
 */
#include "core/grpc_transport/protected_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "lib/async/manual_clock.h"
#include "tests/core/grpc_transport/test_util.h"
#include "tests/support/free_port.h"

namespace orvane::grpc_transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using transport_test::RecordingProtector;
using transport_test::Runtime;

Endpoint ep(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

// Records the family of every socket it is shown, in order.
class FamilyRecorder final : public SocketProtector {
 public:
  // The order of the entries is the order in which the attempts reached protection, so a test can
  // read the dialling order from it.
  tl::expected<void, ProtectError> protect(int fd) override {
    int domain = 0;
    socklen_t len = sizeof domain;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    std::lock_guard lock(mutex);
    families.push_back(domain == AF_INET6 ? 6 : 4);
    return {};
  }
  std::mutex mutex;
  std::vector<int> families;
};

// Ports on which nothing listens, held for the test: connects are refused at once.
struct ClosedPorts {
  // A deque does not move its elements when it grows at the end, so the ports already held stay
  // where they are.
  Endpoint add(const char* ip) { return ep(ip, held.emplace_back(ip).port()); }
  std::deque<support::RefusedPort> held;
};

// A listener whose accept queue is full, so that further connection requests are dropped and a
// connect to it stays pending: a silent address on loopback.
struct SilentListener {
  // On Linux a backlog of 0 still leaves room for one connection. The filler takes that place and
  // nobody accepts it, so the queue stays full. io is declared before the two sockets because they
  // are built from it.
  SilentListener() : acceptor(io, ep("127.0.0.1", 0)), filler(io) {
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket filler;
  Endpoint endpoint() const { return acceptor.local_endpoint(); }
};

// dial sets exactly one of the two: the peer's address on success, the error otherwise.
struct Outcome {
  std::optional<Endpoint> remote;
  std::optional<ConnectorError> error;
};

asio::awaitable<Outcome> dial(std::string uri_text, SharedProtector protector,
                              std::optional<std::vector<Endpoint>> list,
                              std::shared_ptr<async::Clock> clock) {
  auto uri = parse_uri(uri_text);
  // An absent list and an empty one differ. Absent leaves connect_uri to work from the URI's own
  // host, while an empty list is passed on and ends in NoAddresses.
  std::optional<AddressList> addresses;
  if (list) addresses = std::make_shared<const std::vector<Endpoint>>(*list);
  auto socket =
      co_await connect_uri(*uri, std::move(protector), std::move(addresses), std::move(clock));
  Outcome out;
  if (socket) {
    out.remote = socket->remote_endpoint();
  } else {
    out.error = socket.error();
  }
  co_return out;
}

// Tries for about 5 s of real time and tests the condition once more after the last sleep.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The first case splits into P, Q, R and a, b, c, d. Taking from each in turn gives P, a, Q, b, R,
// c, and the leftover d follows. Order within a family is kept, and so are duplicates, as the last
// case shows.
TEST(InterleaveFamiliesTest, AlternatesStartingWithTheFirstFamily) {
  auto P = ep("2001:db8::1", 1), Q = ep("2001:db8::2", 1), R = ep("2001:db8::3", 1);
  auto a = ep("192.0.2.1", 1), b = ep("192.0.2.2", 1), c = ep("192.0.2.3", 1),
       d = ep("192.0.2.4", 1);
  const struct {
    std::vector<Endpoint> in, out;
  } cases[] = {
      {{P, Q, a, R, b, c, d}, {P, a, Q, b, R, c, d}},
      {{a, P, b}, {a, P, b}},
      {{a, b, c}, {a, b, c}},
      {{}, {}},
      {{a, a, P}, {a, P, a}},
  };
  for (const auto& t : cases) EXPECT_EQ(interleave_families(t.in), t.out);
}

class ConnectUriTest : public ::testing::Test {
 protected:
  Outcome run(std::string uri, std::optional<std::vector<Endpoint>> list,
              SharedProtector protector = nullptr) {
    // A test that names no protector gets the fixture's, whose call count it can then check.
    if (!protector) protector = protector_;
    return runtime_.run(dial(std::move(uri), std::move(protector), std::move(list), clock_));
  }
  std::future<Outcome> start(std::string uri, std::vector<Endpoint> list) {
    return runtime_.start(dial(std::move(uri), protector_, std::move(list), clock_));
  }

  Runtime runtime_;
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  std::shared_ptr<RecordingProtector> protector_ = std::make_shared<RecordingProtector>();
  asio::io_context server_io_;
  // Connections complete in the kernel's backlog, so the listener needs no accept call.
  tcp::acceptor server_{server_io_, ep("127.0.0.1", 0)};
};

TEST_F(ConnectUriTest, ErrorsBeforeAnySocket) {
  auto missing = run("/no/authority", std::vector<Endpoint>{server_.local_endpoint()});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->kind, ConnectorError::Kind::MissingHost);

  auto empty = run("https://[2001:db8::1]", std::vector<Endpoint>{});
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->kind, ConnectorError::Kind::NoAddresses);
  // The URI gives no port, so the message shows the HTTPS default 443, and the host appears
  // without its brackets.
  EXPECT_EQ(empty.error->message(), "no addresses resolved for 2001:db8::1:443");
  EXPECT_EQ(protector_->calls(), 0u);
}

TEST_F(ConnectUriTest, DialsTheListedPortsAndLiteralHostsWithoutLookup) {
  // The URI's port only names the target; the list's own port is dialled.
  auto listed =
      run("https://example.invalid:8443", std::vector<Endpoint>{server_.local_endpoint()});
  ASSERT_TRUE(listed.remote) << listed.error->message();
  EXPECT_EQ(*listed.remote, server_.local_endpoint());

  auto literal =
      run("http://127.0.0.1:" + std::to_string(server_.local_endpoint().port()), std::nullopt);
  ASSERT_TRUE(literal.remote);
  // One socket for each of the two dials.
  EXPECT_EQ(protector_->calls(), 2u);
}

TEST_F(ConnectUriTest, RefusedAddressCostsNoDelay) {
  // The clock never moves: the next attempt can only have started because the first failed.
  ClosedPorts closed;
  auto refused = closed.add("127.0.0.1");
  auto out = run("https://h.example", std::vector<Endpoint>{refused, server_.local_endpoint()});
  ASSERT_TRUE(out.remote);
  EXPECT_EQ(*out.remote, server_.local_endpoint());
}

TEST_F(ConnectUriTest, SilentAddressDelaysTheNextByTheStagger) {
  SilentListener silent;
  auto future = start("https://h.example", {silent.endpoint(), server_.local_endpoint()});
  // Waits until the first attempt is under way and the stagger timer is pending, so that the 250
  // ms count from there.
  ASSERT_TRUE(eventually([&] { return protector_->calls() == 1 && clock_->pending() >= 1; }));
  clock_->advance(std::chrono::milliseconds(249));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(protector_->calls(), 1u);
  clock_->advance(std::chrono::milliseconds(1));
  auto out = future.get();
  ASSERT_TRUE(out.remote);
  EXPECT_EQ(*out.remote, server_.local_endpoint());
  EXPECT_EQ(protector_->calls(), 2u);
}

TEST_F(ConnectUriTest, ProtectorRefusalStopsEveryAttempt) {
  auto refusing = std::make_shared<RecordingProtector>(true);
  auto out =
      run("https://h.example",
          std::vector<Endpoint>{server_.local_endpoint(), server_.local_endpoint()}, refusing);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, ConnectorError::Kind::Protect);
  EXPECT_EQ(out.error->message(), "socket protection failed: refused by test");
  // Two addresses were given, yet the protector was asked once: a refusal ends the race instead of
  // moving on to the next address.
  EXPECT_EQ(refusing->calls(), 1u);
}

TEST_F(ConnectUriTest, AllFailedGivesTheLastFailureAndFamiliesAlternate) {
  auto recorder = std::make_shared<FamilyRecorder>();
  ClosedPorts closed;
  std::vector<Endpoint> list = {closed.add("127.0.0.1"), closed.add("127.0.0.1")};
  bool have_v6 = true;
  // Where ::1 cannot be used, add throws and the list keeps its two IPv4 entries. Otherwise the
  // IPv6 entries go in front, giving 6, 6, 4, 4, which must be dialled as 6, 4, 6, 4.
  try {
    list.insert(list.begin(), closed.add("::1"));
    list.insert(list.begin(), closed.add("::1"));
  } catch (const std::exception&) {
    have_v6 = false;
  }
  auto out = run("https://[::1]:9", list, recorder);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, ConnectorError::Kind::Connect);
  EXPECT_TRUE(out.error->source.code == std::errc::connection_refused);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message depends on the system's error text.
  EXPECT_EQ(out.error->message().rfind("failed to connect to ::1:9: ", 0), 0u);
  // The redacted form must not reveal the host or port that the full message names.
  EXPECT_EQ(out.error->redacted(), "transport connect failed (endpoint withheld)");
  if (have_v6) {
    EXPECT_EQ(recorder->families, (std::vector<int>{6, 4, 6, 4}));
  }
}

}  // namespace
}  // namespace orvane::grpc_transport
