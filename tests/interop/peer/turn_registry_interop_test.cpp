// The TURN registry against coturn over UDP, TCP, TLS and DTLS: allocations, relayed checks and
// WireGuard datagrams between two of our slots, and every failure a server can cause.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "core/virarov/peer/turn/turn_registry.h"
#include "tests/support/turn/coturn.h"

namespace orvane::virarov {
namespace {

using namespace std::chrono_literals;
using testing_turn::Coturn;
using testing_turn::CoturnOptions;

const testing_turn::TestPki& pki() {
  static const auto value = testing_turn::make_test_pki({"turn.test"}, {"127.0.0.1"});
  return value;
}

// A macro because GTEST_SKIP and FAIL return from the function they stand in, which has to be the
// test body, and because `var` must stay declared in the caller's scope. A failed start skips the
// test when turnserver is not executable at that path and fails it otherwise. The closing (void)0
// takes the caller's semicolon.
#define START_COTURN(var, options)                                                                 \
  auto var = Coturn::start(options, pki());                                                        \
  if (!var) {                                                                                      \
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "turnserver is not installed"; \
    FAIL() << "turnserver did not start";                                                          \
  }                                                                                                \
  (void)0

model::TurnServerConfig config(const Coturn& c, model::TurnTransport t, std::uint64_t id,
                               const std::string& host = "turn.test",
                               const std::string& password = CoturnOptions{}.password) {
  model::TurnServerConfig s;
  s.url_id = model::TurnUrlId{id};
  s.transport = t;
  s.host = host;
  const bool secure = t == model::TurnTransport::Tls || t == model::TurnTransport::Dtls;
  s.server = {*stun::IpAddress::parse("127.0.0.1"), secure ? c.tls_port() : c.port()};
  s.username = CoturnOptions{}.user;
  s.password = secret::String(password);
  s.tls_roots = model::TurnTlsRoots::custom({pki().ca_der});
  return s;
}

// Runs service passes on the real clock, collecting events, until `done` or 30 s.
struct Pump {
  peer::turn::TurnRegistry& r;
  // Events and datagrams pile up over successive calls of until() and are not cleared, so a
  // predicate sees what has happened since the pump was made, not just the latest pass.
  std::vector<peer::turn::TurnRegistryEvent> events;
  std::vector<peer::turn::TurnWgDatagram> wg;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(65535);
  peer::turn::TurnInstant last_now;

  // Each round services the registry, collects its output and then asks `done`, so the predicate
  // judges fresh state. It runs again after each pass, about 2 ms apart, which lets a predicate
  // also resend what may have been lost. False means that the limit passed first.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      last_now = std::chrono::steady_clock::now();
      r.service(last_now, scratch);
      for (auto& e : r.drain_events()) events.push_back(std::move(e));
      for (auto& d : r.drain_wg_inbound()) wg.push_back(std::move(d));
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // A later State event overwrites an earlier one, so Ready followed by Failed gives Failed; no
  // event gives nullopt. The url_id is not looked at, so this suits tests that open a peer on a
  // single URL.
  std::optional<peer::turn::TurnState> last_state(std::string_view peer) const {
    std::optional<peer::turn::TurnState> s;
    for (const auto& e : events) {
      if (const auto* st = std::get_if<peer::turn::turn_event::State>(&e); st && st->peer == peer) {
        s = st->state;
      }
    }
    return s;
  }
  // Ends the wait for an open either way, so a refused allocation shows up at once instead of
  // after 30 s. Ready can still turn into Failed later, so a test that waits for a loss has to
  // look for Failed itself.
  bool final_state(std::string_view peer) const {
    const auto s = last_state(peer);
    return s && (s->is(peer::turn::TurnState::Kind::Ready) ||
                 s->is(peer::turn::TurnState::Kind::Failed));
  }
};

auto allow() {
  return [](int) { return true; };
}

TEST(TurnRegistryInterop, RelaysChecksAndWireGuardBetweenTwoSlotsOverEveryTransport) {
  START_COTURN(server, CoturnOptions{});
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  // Has to follow set_default_logger, because it changes the loggers registered by then; a new
  // logger starts at info and would drop the debug lines that the searches at the end should
  // cover.
  spdlog::set_level(spdlog::level::debug);
  // Puts the old logger back even when an ASSERT returns early. It is declared after `log` and so
  // destroyed before it, which keeps the default logger from writing to a dead stream.
  struct Restore {
    std::shared_ptr<spdlog::logger> logger;
    ~Restore() { spdlog::set_default_logger(logger); }
  } restore{previous};
  for (auto t : {model::TurnTransport::Udp, model::TurnTransport::Tcp, model::TurnTransport::Tls,
                 model::TurnTransport::Dtls}) {
    SCOPED_TRACE(to_string(t));
    peer::turn::TurnRegistry r({config(*server, t, 1)}, allow(), allow());
    Pump pump{r};
    const auto now = std::chrono::steady_clock::now();
    const auto ga = *r.open("a", model::TurnUrlId{1}, now);
    const auto gb = *r.open("b", model::TurnUrlId{1}, now);
    ASSERT_TRUE(pump.until([&] { return pump.final_state("a") && pump.final_state("b"); }));
    const auto a = *pump.last_state("a");
    const auto b = *pump.last_state("b");
    ASSERT_TRUE(a.is(peer::turn::TurnState::Kind::Ready)) << log_form(a);
    ASSERT_TRUE(b.is(peer::turn::TurnState::Kind::Ready)) << log_form(b);
    EXPECT_EQ(a.generation, ga);

    // A binding request from a's relayed address to b's: b's side needs a permission for a.
    std::vector<std::uint8_t> check(20, 0);
    // A bare 20-byte STUN header: type 0x0001 (binding request), length 0 in bytes 2 and 3, the
    // magic cookie 0x2112A442 in bytes 4 to 7, and a transaction ID that starts with 0x77.
    check[1] = 0x01;
    check[4] = 0x21, check[5] = 0x12, check[6] = 0xA4, check[7] = 0x42;
    check[8] = 0x77;
    // Just the IP is passed, since a TURN permission covers a peer address whatever its port.
    ASSERT_TRUE(r.request_permission("b", model::TurnUrlId{1}, gb, a.relayed.ip));
    ASSERT_TRUE(r.send_check("a", model::TurnUrlId{1}, ga, b.relayed, check));
    ASSERT_TRUE(pump.until([&] {
      for (const auto& e : pump.events) {
        const auto* s = std::get_if<peer::turn::turn_event::Stun>(&e);
        if (s && s->peer == "b" && s->bytes == check && s->from == a.relayed) return true;
      }
      // Checks sent before b's permission lands are lost, as on any network: resend.
      r.send_check("a", model::TurnUrlId{1}, ga, b.relayed, check);
      return false;
    }));

    const std::vector<std::uint8_t> wg_packet(1400, 0x04);
    ASSERT_TRUE(pump.until([&] {
      // Sent again on each pass, because a datagram may be dropped on the way; one intact arrival
      // under b's own generation is enough.
      r.send_wg("a", model::TurnUrlId{1}, ga, b.relayed, wg_packet, pump.last_now);
      for (const auto& d : pump.wg) {
        if (d.peer == "b" && d.payload == wg_packet && d.generation == gb) return true;
      }
      return false;
    }));

    // Drained within a second of close_all, the data-plane passes running meanwhile.
    r.close_all();
    // The wait allows 5 s though 1 s is required, so a slow close is reported with its measured
    // time instead of as a bare timeout.
    const auto close_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump.until([&] { return r.is_drained(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - close_start, 1s);
  }
  // Neither the TURN password nor any address reaches a log line.
  EXPECT_NE(log.str().find("TURN allocation ready"), std::string::npos);
  // The search for the ready line proves that the capture worked; on an empty log these two
  // searches would pass without showing anything.
  EXPECT_EQ(log.str().find(CoturnOptions{}.password), std::string::npos);
  EXPECT_EQ(log.str().find("127.0.0.1"), std::string::npos);
}

TEST(TurnRegistryInterop, ServerRefusalsBecomeFailuresAndOnlyAuthAndQuotaBackOff) {
  CoturnOptions options;
  // The three cases below fail before they hold an allocation, so the quota of one is still free
  // when the last part opens its first slot.
  options.user_quota = 1;
  START_COTURN(server, options);
  struct Case {
    const char* name;
    model::TurnServerConfig cfg;
    peer::turn::TurnFailure failure;
    bool backs_off;
  };
  const Case cases[] = {
      {"wrong password", config(*server, model::TurnTransport::Udp, 1, "turn.test", "wrong"),
       peer::turn::TurnFailure::AuthOrUnreachable, true},
      {"certificate for another name", config(*server, model::TurnTransport::Tls, 2, "other.test"),
       peer::turn::TurnFailure::TlsVerify, false},
      {"DTLS certificate for another name",
       config(*server, model::TurnTransport::Dtls, 3, "other.test"),
       peer::turn::TurnFailure::TlsVerify, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer::turn::TurnRegistry r({c.cfg}, allow(), allow());
    Pump pump{r};
    ASSERT_TRUE(r.open("a", c.cfg.url_id, std::chrono::steady_clock::now()));
    ASSERT_TRUE(pump.until([&] { return pump.final_state("a"); }));
    EXPECT_EQ(*pump.last_state("a"), peer::turn::TurnState::failed(c.failure));
    const auto until = r.backoff_until(c.cfg.url_id);
    EXPECT_EQ(until.has_value(), c.backs_off);
    if (until) {
      // The window is 30 s give or take a tenth, counted from the pass in which the failure was
      // collected.
      EXPECT_GE(*until - pump.last_now, 27s);
      EXPECT_LE(*until - pump.last_now, 33s);
    }
  }

  // user-quota=1: the second allocation of the user is refused for quota.
  peer::turn::TurnRegistry r({config(*server, model::TurnTransport::Udp, 4)}, allow(), allow());
  Pump pump{r};
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.open("a", model::TurnUrlId{4}, now));
  ASSERT_TRUE(pump.until([&] { return pump.final_state("a"); }));
  ASSERT_TRUE(pump.last_state("a")->is(peer::turn::TurnState::Kind::Ready));
  // Opened after a is Ready, so a certainly holds the one allocation; opened together, either
  // could be the one refused.
  ASSERT_TRUE(r.open("b", model::TurnUrlId{4}, now));
  ASSERT_TRUE(pump.until([&] { return pump.final_state("b"); }));
  EXPECT_EQ(*pump.last_state("b"),
            peer::turn::TurnState::failed(peer::turn::TurnFailure::QuotaReached));
  r.close_all();
  pump.until([&] { return r.is_drained(); }, 5s);
}

TEST(TurnRegistryInterop, AServerLostAfterReadyExpiresWithoutBackOff) {
  // Both transports run over a TCP connection, so killing the server breaks something the client
  // can notice by itself. UDP has no such signal; the next test covers it.
  for (auto t : {model::TurnTransport::Tcp, model::TurnTransport::Tls}) {
    SCOPED_TRACE(to_string(t));
    START_COTURN(server, CoturnOptions{});
    peer::turn::TurnRegistry r({config(*server, t, 1)}, allow(), allow());
    Pump pump{r};
    ASSERT_TRUE(r.open("a", model::TurnUrlId{1}, std::chrono::steady_clock::now()));
    ASSERT_TRUE(pump.until([&] { return pump.final_state("a"); }));
    ASSERT_TRUE(pump.last_state("a")->is(peer::turn::TurnState::Kind::Ready));
    server->kill();
    // final_state() would be true already because of the earlier Ready, so the wait is for Failed
    // itself.
    ASSERT_TRUE(
        pump.until([&] { return pump.last_state("a")->is(peer::turn::TurnState::Kind::Failed); }));
    EXPECT_EQ(*pump.last_state("a"),
              peer::turn::TurnState::failed(peer::turn::TurnFailure::Expired));
    EXPECT_FALSE(r.backoff_until(model::TurnUrlId{1}));
    EXPECT_EQ(r.slot_count(), 0u);
  }
}

// A UDP server that forgot the allocation (a crash and a restart on the same port) refuses the
// next permission request with 437: the allocation is lost then, reported Expired without
// back-off, rather than when its refresh fails minutes later.
TEST(TurnRegistryInterop, AnAllocationTheServerForgotIsLostAtTheNextPermission) {
  START_COTURN(server, CoturnOptions{});
  peer::turn::TurnRegistry r({config(*server, model::TurnTransport::Udp, 1)}, allow(), allow());
  Pump pump{r};
  const auto g = *r.open("a", model::TurnUrlId{1}, std::chrono::steady_clock::now());
  ASSERT_TRUE(pump.until([&] { return pump.final_state("a"); }));
  ASSERT_TRUE(pump.last_state("a")->is(peer::turn::TurnState::Kind::Ready));
  ASSERT_TRUE(server->restart());

  const auto peer = *stun::IpAddress::parse("127.0.0.1");
  // The request is retried on each pass until it is accepted once and then left alone, so a single
  // accepted request has to bring out the loss.
  bool asked = false;
  ASSERT_TRUE(pump.until([&] {
    if (!asked) asked = r.request_permission("a", model::TurnUrlId{1}, g, peer);
    return pump.last_state("a")->is(peer::turn::TurnState::Kind::Failed);
  }));
  EXPECT_EQ(*pump.last_state("a"), peer::turn::TurnState::failed(peer::turn::TurnFailure::Expired));
  EXPECT_FALSE(r.backoff_until(model::TurnUrlId{1}));
  EXPECT_EQ(r.slot_count(), 0u);
}

// The data-plane thread runs passes and sends WireGuard; the pump thread opens, closes, queues
// checks, drains events and sends WireGuard too, as when it sets a peer's endpoint.
TEST(TurnRegistryInterop, ServicePumpAndWireGuardSendersShareTheRegistry) {
  START_COTURN(server, CoturnOptions{});
  auto r = std::make_shared<peer::turn::TurnRegistry>(
      std::vector{config(*server, model::TurnTransport::Udp, 1),
                  config(*server, model::TurnTransport::Tcp, 2)},
      allow(), allow());
  std::atomic<bool> stop{false};
  std::atomic<int> wg_received{0};
  std::atomic<std::uint64_t> ready_gen{0};
  std::atomic<bool> have_relayed{false};
  stun::SocketAddress relayed_b;  // written once before have_relayed is set
  std::thread data_plane([&] {
    std::vector<std::uint8_t> scratch(65535);
    const std::vector<std::uint8_t> packet(200, 0x04);
    while (!stop) {
      const auto now = std::chrono::steady_clock::now();
      r->service(now, scratch);
      wg_received += static_cast<int>(r->drain_wg_inbound().size());
      if (have_relayed) r->send_wg("a", model::TurnUrlId{1}, ready_gen, relayed_b, packet, now);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto end = std::chrono::steady_clock::now() + 30s;
  std::map<std::string, peer::turn::TurnState> states;
  std::map<std::string, std::uint64_t> gens;
  const std::vector<std::uint8_t> packet(100, 0x04);
  while (std::chrono::steady_clock::now() < end && wg_received < 20) {
    const auto now = std::chrono::steady_clock::now();
    for (const char* peer : {"a", "b"}) {
      if (auto g = r->open(peer, model::TurnUrlId{1}, now)) gens[peer] = *g;
      (void)r->open(peer, model::TurnUrlId{2}, now);
    }
    for (auto& e : r->drain_events()) {
      // States are keyed by peer alone, so events of URL 2 must be left out: a Ready there would
      // pass for one on URL 1 and bring the wrong relayed address.
      if (auto* s = std::get_if<peer::turn::turn_event::State>(&e);
          s && s->url_id == model::TurnUrlId{1}) {
        states[s->peer] = s->state;
      }
    }
    const bool both_ready = states["a"].is(peer::turn::TurnState::Kind::Ready) &&
                            states["b"].is(peer::turn::TurnState::Kind::Ready);
    // Runs once: relayed_b is a plain object, so it may not be written again after the flag has
    // let the other thread read it. The flag is stored last for the same reason; a thread that
    // sees it true also sees the address and generation written before it.
    if (both_ready && !have_relayed) {
      relayed_b = states["b"].relayed;
      ready_gen = gens["a"];
      r->request_permission("b", model::TurnUrlId{1}, gens["b"], states["a"].relayed.ip);
      have_relayed = true;
    }
    if (both_ready) {
      r->send_check("a", model::TurnUrlId{1}, gens["a"], states["b"].relayed,
                    std::vector<std::uint8_t>(20));
      r->send_wg("a", model::TurnUrlId{1}, gens["a"], states["b"].relayed, packet, now);
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(wg_received.load(), 20);
  r->close_peer("b");
  r->close_all();
  const auto close_end = std::chrono::steady_clock::now() + 5s;
  // This thread just waits: draining advances through the service passes of the data-plane thread,
  // so `stop` may be set only afterwards.
  while (!r->is_drained() && std::chrono::steady_clock::now() < close_end) {
    std::this_thread::sleep_for(5ms);
  }
  // EXPECT rather than ASSERT, so that a failure still reaches the join; destroying a joinable
  // std::thread would terminate the process.
  EXPECT_TRUE(r->is_drained());
  stop = true;
  data_plane.join();
}

// An opener that finishes after its registry is gone closes what it opened.
TEST(TurnRegistryInterop, AnOpenerOutlivingItsRegistryClosesItsAllocation) {
  START_COTURN(server, CoturnOptions{});
  for (auto t : {model::TurnTransport::Tls, model::TurnTransport::Dtls}) {
    auto r = std::make_unique<peer::turn::TurnRegistry>(std::vector{config(*server, t, 1)}, allow(),
                                                        allow());
    std::vector<std::uint8_t> scratch(65535);
    ASSERT_TRUE(r->open("a", model::TurnUrlId{1}, std::chrono::steady_clock::now()));
    // A single pass and then the registry goes, which leaves a TLS or DTLS handshake little time
    // to finish first.
    r->service(std::chrono::steady_clock::now(), scratch);
    r.reset();
  }
  // The openers end on their own, after their registries: wait for them, so that none is still
  // running when the process tears down its libraries.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The count is a static member, so it can be asked for with no registry left.
  while (peer::turn::TurnRegistry::openers_running() > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(peer::turn::TurnRegistry::openers_running(), 0u);
}

}  // namespace
}  // namespace orvane::virarov
