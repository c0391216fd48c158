#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/virarov/peer/turn/turn_registry.h"
#include "lib/async/manual_clock.h"
#include "lib/log/line_limiter.h"
#include "tests/support/log_capture.h"

namespace orvane::virarov::peer::turn {
namespace {

using namespace std::chrono_literals;

model::TurnServerConfig udp_server(std::uint64_t id) {
  model::TurnServerConfig c;
  c.url_id = model::TurnUrlId{id};
  c.transport = model::TurnTransport::Udp;
  c.host = "turn.test";
  // Nothing answers there: allocations stay Allocating until their engine gives up.
  c.server = {*stun::IpAddress::parse("127.0.0.1"), 9};
  c.username = "u";
  c.password = secret::String("p");
  return c;
}

std::shared_ptr<TurnRegistry> registry() {
  auto allow = [](int) { return true; };
  return std::make_shared<TurnRegistry>(std::vector{udp_server(1), udp_server(2)}, allow, allow);
}

// Openers are detached threads: one still starting when main returns would run into the
// process's static destructors, so the suite waits for them before it ends.
class OpenersFinish : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (TurnRegistry::openers_running() > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(TurnRegistry::openers_running(), 0u);
  }
};
[[maybe_unused]] auto* const openers_finish =
    ::testing::AddGlobalTestEnvironment(new OpenersFinish);

const TurnInstant kT0 = TurnInstant{} + 10000s;
const model::TurnUrlId kUrl{1};

TEST(TurnRegistryOpen, SlotsAreIdempotentCappedAndRefusedAfterShutdown) {
  auto r = registry();
  EXPECT_EQ(r->url_ids(), (std::vector{model::TurnUrlId{1}, model::TurnUrlId{2}}));
  EXPECT_EQ(r->open("a", model::TurnUrlId{9}, kT0).error(), TurnOpenRejected::NoServer);

  const auto g = r->open("a", kUrl, kT0);
  ASSERT_TRUE(g);
  EXPECT_EQ(r->open("a", kUrl, kT0), g);
  r->close("a", kUrl, *g + 1000);  // another generation: untouched
  EXPECT_EQ(r->open("a", kUrl, kT0), g);
  r->close("a", kUrl, *g);  // still pending: gone at once
  const auto g2 = r->open("a", kUrl, kT0);
  ASSERT_TRUE(g2);
  EXPECT_GT(*g2, *g);

  for (int i = 0; i < 7; ++i) ASSERT_TRUE(r->open("p" + std::to_string(i), kUrl, kT0));
  EXPECT_EQ(r->open("ninth", model::TurnUrlId{2}, kT0).error(), TurnOpenRejected::CapReached);

  r->close_all();
  EXPECT_TRUE(r->is_drained());
  EXPECT_EQ(r->open("b", kUrl, kT0).error(), TurnOpenRejected::ShutDown);
  EXPECT_EQ(r->open("b", model::TurnUrlId{9}, kT0).error(), TurnOpenRejected::NoServer);
  EXPECT_EQ(to_string(TurnOpenRejected::StillResolving),
            "previous TURN allocation for this peer and URL is still resolving");
}

TEST(TurnRegistryOpen, TheQueueHolds256Items) {
  auto r = registry();
  const stun::SocketAddress dest{*stun::IpAddress::parse("198.18.0.1"), 1};
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(r->send_check("a", kUrl, 1, dest, {1}));
  EXPECT_FALSE(r->send_check("a", kUrl, 1, dest, {1}));
  EXPECT_FALSE(r->request_permission("a", kUrl, 1, dest.ip));
}

// Runs passes until `done` or a generous real deadline: openers are real threads.
template <class F>
bool pass_until(TurnRegistry& r, TurnInstant now, F done) {
  std::vector<std::uint8_t> scratch(65535);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    r.service(now, scratch);
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(TurnRegistryPass, AdoptsReportsAndBacksOffAnUnreachableUrl) {
  auto r = registry();
  const auto g = *r->open("a", kUrl, kT0);
  std::vector<TurnRegistryEvent> events;
  ASSERT_TRUE(pass_until(*r, kT0, [&] {
    for (auto& e : r->drain_events()) events.push_back(std::move(e));
    return !events.empty();
  }));
  const auto& first = std::get<turn_event::State>(events.front());
  EXPECT_EQ(first.generation, g);
  EXPECT_TRUE(first.state.is(TurnState::Kind::Allocating));
  EXPECT_EQ(r->open("a", kUrl, kT0), g);
  EXPECT_EQ(log_form(events.front()).find("\"a\""), std::string::npos);

  // The engine gives up after its retransmissions: a minute later on the caller's clock.
  const auto later = kT0 + 60s;
  std::vector<std::uint8_t> scratch(65535);
  std::optional<TurnState> last;
  for (int i = 0; i < 100 && !(last && last->is(TurnState::Kind::Failed)); ++i) {
    r->service(later + std::chrono::seconds(i), scratch);
    for (auto& e : r->drain_events()) last = std::get<turn_event::State>(e).state;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, TurnState::failed(TurnFailure::AuthOrUnreachable));
  EXPECT_EQ(r->slot_count(), 0u);
  const auto until = r->backoff_until(kUrl);
  ASSERT_TRUE(until);
  // The failing pass ran at some instant in [later, later + 99 s].
  EXPECT_GE(*until - later, 27s);
  EXPECT_LE(*until - later, 99s + 33s);
  EXPECT_EQ(r->open("b", kUrl, *until - 1ms).error(), TurnOpenRejected::BackingOff);
  EXPECT_TRUE(r->open("other url", model::TurnUrlId{2}, *until - 1ms));
  r->reset_backoff();
  EXPECT_FALSE(r->backoff_until(kUrl));
  EXPECT_TRUE(r->open("b", kUrl, *until - 1ms));
}

// What a peer's candidates bring here while its allocation is not ready (a check, a permission
// for each of many addresses) writes a few lines for each kind, not one for each address.
TEST(TurnRegistryPass, APeersChecksWriteABoundedNumberOfLines) {
  testing_support::LogCapture log;
  logging::remote_lines().restart(std::make_shared<async::ManualClock>(), {});
  const auto map = logging::remote_lines().known_peers();
  const std::vector<std::string> keys{"a"};
  map->replace(keys);
  auto r = registry();
  const auto g = *r->open("a", kUrl, kT0);
  ASSERT_TRUE(pass_until(*r, kT0, [&] { return !r->drain_events().empty(); }));
  const auto address = [](int i) {
    return *stun::IpAddress::parse("198.18." + std::to_string(i / 200) + "." +
                                   std::to_string(i % 200 + 1));
  };
  struct Row {
    const char* line;
    std::function<bool(int)> send;
  };
  const Row rows[] = {
      {"TURN check dropped: allocation not ready",
       [&](int i) {
         return r->send_check("a", kUrl, g, {address(i), 1}, {1});
       }},
      {"TURN permission not requested: allocation not ready",
       [&](int i) { return r->request_permission("a", kUrl, g, address(i)); }},
  };
  std::vector<std::uint8_t> scratch(65535);
  for (const auto& row : rows) {
    // Four passes of 200: the queue holds 256 items between passes.
    for (int pass = 0; pass < 4; ++pass) {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(row.send(pass * 200 + i));
      r->service(kT0, scratch);
    }
    EXPECT_EQ(log.count(row.line), 3u) << row.line;
  }
  logging::remote_lines().restart(async::SystemClock::shared(), {});
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The data-plane loop sleeps until the registry's next service deadline, woken early by the
// registry's kick: an open, a check, a started allocation and a close each kick it, the pass
// then has work at once, and an allocation waiting on its server is next due at its own
// retransmission, not on a fixed tick. Its events wake their consumer through the listener.
TEST(TurnRegistryPass, KicksAndDeadlinesDriveTheServicePass) {
  auto r = registry();
  int heard = 0;
  r->set_event_listener([&heard] { ++heard; });
  EXPECT_FALSE(r->next_service(kT0)) << "nothing to service";
  EXPECT_FALSE(readable(r->kick_fd()));

  const auto g = *r->open("a", kUrl, kT0);
  EXPECT_TRUE(readable(r->kick_fd()));
  r->take_kick();
  EXPECT_FALSE(readable(r->kick_fd()));
  EXPECT_EQ(r->next_service(kT0), kT0) << "an opener to start";

  // The opener's allocation is handed over with a kick; the pass that adopts it reports it.
  std::vector<std::uint8_t> scratch(65535);
  r->service(kT0, scratch);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!readable(r->kick_fd()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(readable(r->kick_fd()));
  r->take_kick();
  EXPECT_EQ(r->next_service(kT0), kT0) << "an allocation to take over";
  r->service(kT0, scratch);
  EXPECT_EQ(heard, 1);
  EXPECT_FALSE(r->drain_events().empty());
  const auto due = r->next_service(kT0);
  ASSERT_TRUE(due);
  EXPECT_GT(*due, kT0) << "waiting on the server: due at its retransmission";
  EXPECT_LE(*due, kT0 + 10s);

  const stun::SocketAddress dest{*stun::IpAddress::parse("198.18.0.1"), 1};
  ASSERT_TRUE(r->send_check("a", kUrl, g, dest, {1}));
  EXPECT_TRUE(readable(r->kick_fd()));
  EXPECT_EQ(r->next_service(kT0), kT0) << "a check to hand over";
  r->take_kick();
  r->close("a", kUrl, g);
  EXPECT_TRUE(readable(r->kick_fd()));
  r->close_all();
  ASSERT_TRUE(pass_until(*r, kT0, [&] { return r->slot_count() == 0 && r->is_drained(); }));
}

TEST(TurnRegistryPass, ClosedWhileOpeningIsAdoptedThenClosedAndStillResolvingUntilThen) {
  auto r = registry();
  const auto g = *r->open("a", kUrl, kT0);
  std::vector<std::uint8_t> scratch(65535);
  r->service(kT0, scratch);  // starts the opener
  r->close("a", kUrl, g);
  EXPECT_EQ(r->open("a", kUrl, kT0).error(), TurnOpenRejected::StillResolving);
  r->close_all();
  ASSERT_TRUE(pass_until(*r, kT0, [&] { return r->slot_count() == 0 && r->is_drained(); }));
  EXPECT_TRUE(r->drain_events().empty());
}

TEST(TurnRegistryWg, SendWithoutAReadySlotIsDropped) {
  auto r = registry();
  const stun::SocketAddress dest{*stun::IpAddress::parse("198.18.0.1"), 51820};
  EXPECT_FALSE(r->send_wg("a", kUrl, 1, dest, std::vector<std::uint8_t>(4), kT0));
  const auto g = *r->open("a", kUrl, kT0);
  EXPECT_FALSE(r->send_wg("a", kUrl, g, dest, std::vector<std::uint8_t>(4), kT0));
  EXPECT_TRUE(r->drain_wg_inbound().empty());
}

}  // namespace
}  // namespace orvane::virarov::peer::turn
