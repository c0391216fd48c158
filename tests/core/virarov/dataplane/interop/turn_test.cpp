// Two data planes whose only path is a TURN allocation each on coturn: WireGuard datagrams go out
// as TURN data and come back through the loop's TURN pass. With coturn gone, the runtime's end
// gives the allocations one second to close and then goes on.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/virarov/dataplane/runtime/io_runtime.h"
#include "lib/async/runtime.h"
#include "tests/core/virarov/dataplane/runtime/node.h"
#include "tests/support/platform/fake_platform.h"
#include "tests/support/turn/coturn.h"

namespace orvane::virarov::dataplane::runtime::test {
namespace {

using namespace std::chrono_literals;
using testing_turn::Coturn;
using testing_turn::CoturnOptions;

// Made on the first call and then shared by both tests. The certificate names cover the host name
// and the address that udp_server gives.
const testing_turn::TestPki& pki() {
  static const auto value = testing_turn::make_test_pki({"turn.test"}, {"127.0.0.1"});
  return value;
}

// The id 1 set here is the one the tests pass to open and request_permission. User and password
// come from the same default options that start_coturn uses, so the two must change together.
model::TurnServerConfig udp_server(const Coturn& c) {
  model::TurnServerConfig s;
  s.url_id = model::TurnUrlId{1};
  s.transport = model::TurnTransport::Udp;
  s.host = "turn.test";
  s.server = {*net::IpAddress::parse("127.0.0.1"), c.port()};
  s.username = CoturnOptions{}.user;
  s.password = secret::String(CoturnOptions{}.password);
  return s;
}

std::unique_ptr<Coturn> start_coturn() {
  return Coturn::start(CoturnOptions{}, pki());
}

// The allocation's ready state for `peer`, taken from the registry's events.
std::optional<peer::turn::TurnState> wait_ready(peer::turn::TurnRegistry& turn,
                                                const std::string& peer) {
  // One deadline covers the whole wait, however many unrelated events arrive meanwhile.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    // Events that do not match are passed over and not kept for a later call. That suits these
    // tests, where each registry has a single peer.
    for (auto& e : turn.drain_events()) {
      const auto* st = std::get_if<peer::turn::turn_event::State>(&e);
      // A failed allocation ends the wait at once instead of using up the 30 seconds, so callers
      // must still check that the state is Ready.
      if (st && st->peer == peer &&
          (st->state.is(peer::turn::TurnState::Kind::Ready) ||
           st->state.is(peer::turn::TurnState::Kind::Failed)))
        return st->state;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(TurnPath, EchoCrossesTwoAllocationsBothWays) {
  auto server = start_coturn();
  if (!server) {
    // A machine without the program skips the test; one that has it but cannot start it fails.
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "turnserver is not installed";
    FAIL() << "turnserver did not start";
  }
  Node a("100.64.0.1"), b("100.64.0.2");
  // Each node gets a registry of its own before it starts, both pointing at the same server.
  for (auto* n : {&a, &b}) {
    const auto allow = [](int) { return true; };
    n->shared->replace_turn(std::make_shared<peer::turn::TurnRegistry>(
        std::vector<model::TurnServerConfig>{udp_server(*server)}, allow, allow));
  }
  a.start();
  b.start();
  const auto now = std::chrono::steady_clock::now();
  const auto ga = a.shared->turn().open(b.id, model::TurnUrlId{1}, now);
  const auto gb = b.shared->turn().open(a.id, model::TurnUrlId{1}, now);
  ASSERT_TRUE(ga && gb);
  // The waits run one after the other, but on separate registries, so b's events are still there
  // when its turn comes.
  const auto ra = wait_ready(a.shared->turn(), b.id), rb = wait_ready(b.shared->turn(), a.id);
  ASSERT_TRUE(ra && ra->is(peer::turn::TurnState::Kind::Ready));
  ASSERT_TRUE(rb && rb->is(peer::turn::TurnState::Kind::Ready));
  // A TURN server relays data to an allocation only from addresses it has a permission for. B's
  // datagrams reach A's allocation from B's relayed address, so A permits that address, and B does
  // the reverse. The generation ties the request to the allocation that became ready.
  ASSERT_TRUE(a.shared->turn().request_permission(b.id, model::TurnUrlId{1}, ra->generation,
                                                  rb->relayed.ip));
  ASSERT_TRUE(b.shared->turn().request_permission(a.id, model::TurnUrlId{1}, rb->generation,
                                                  ra->relayed.ip));

  a.shared->register_peer(b.id, {{b.address + "/32"}, b.keys.public_key, 1});
  b.shared->register_peer(a.id, {{a.address + "/32"}, a.keys.public_key, 2});
  a.install_policy({{b.id, {b.address + "/32"}}});
  b.install_policy({{a.id, {a.address + "/32"}}});
  // The two halves come from different sides: the path names A's own allocation and its
  // generation, while the address is where B's allocation receives. Data thus goes from A through
  // its allocation to B's relayed address and on to B.
  ASSERT_TRUE(a.shared->set_wg_endpoint(
      b.id, PathKind{model::event::path_kind::Turn{model::TurnUrlId{1}, ra->generation}},
      rb->relayed, std::nullopt));
  ASSERT_TRUE(b.shared->set_wg_endpoint(
      a.id, PathKind{model::event::path_kind::Turn{model::TurnUrlId{1}, rb->generation}},
      ra->relayed, std::nullopt));

  // The first initiation may race the permissions; the tunnel retries on its own timer.
  const auto request = pk::echo(a.address, b.address, false, 5, 1);
  a.kernel_send(request);
  // The whole packet is compared, so the inner bytes must cross unchanged. The 30 seconds leave
  // room for a repeated handshake.
  EXPECT_EQ(b.kernel_recv(30s), request);
  const auto reply = pk::echo(b.address, a.address, true, 5, 1);
  b.kernel_send(reply);
  EXPECT_EQ(a.kernel_recv(30s), reply);
}

TEST(TurnPath, AnUndrainedAllocationHoldsTheEndForOneSecondOnly) {
  auto server = start_coturn();
  if (!server) {
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "turnserver is not installed";
    FAIL() << "turnserver did not start";
  }
  auto platform = std::make_shared<support::FakePlatform>();
  DataPlaneSubsystems subsystems(platform, *net::SocketAddress::parse("127.0.0.1:0"));
  // The shared UDP socket is prepared before the spawn below, which is handed these subsystems.
  ASSERT_TRUE(subsystems.prepare_shared_udp());
  async::Runtime runtime("turn-drain-test", 1);
  EngineIoRuntime input;
  input.private_key = peer::tunnel::generate_keypair().private_key;
  input.turn_servers = {udp_server(*server)};
  auto [engine, events] = engine::make_engine_handle(engine::EngineHandle::kQueueCapacity,
                                                     subsystems.filter_authority());
  auto [tx, rx] = async::channel<model::event::EngineCommand>(256);
  auto handle = std::move(input).spawn(runtime.executor(), engine, std::move(rx), subsystems);
  ASSERT_TRUE(handle);
  auto& turn = (*handle)->shared().turn();
  // No node stands behind "p": this test needs only an allocation on the server, not a path to
  // anyone.
  ASSERT_TRUE(turn.open("p", model::TurnUrlId{1}, std::chrono::steady_clock::now()));
  const auto ready = wait_ready(turn, "p");
  ASSERT_TRUE(ready && ready->is(peer::turn::TurnState::Kind::Ready));
  // Killed only once the allocation is ready, so there is something to release at shutdown.
  server->kill();  // nobody answers the allocation's release any more

  const auto start = std::chrono::steady_clock::now();
  runtime.block_on((*handle)->shutdown());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the shutdown did wait for the release; without that wait it could
  // end almost at once. It leaves 100 ms of slack below the one second.
  EXPECT_GE(took, 900ms);
  // Loose for loaded machines, yet far below the allocation's own retransmission time-out.
  EXPECT_LT(took, 20s) << "the drain gives up after one second";
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime::test
