#include <poll.h>

#include <chrono>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/virarov/peer/ice/ice_agent_driver.h"
#include "lib/async/manual_clock.h"
#include "lib/ice/demux.h"
#include "lib/log/line_limiter.h"
#include "tests/support/log_capture.h"

namespace orvane::virarov::peer::ice {
namespace {

using namespace std::chrono_literals;
using peer::socket::SharedUdpSocket;

// Records what the driver asks of the registry.
struct FakeTurnPort : turn::TurnPort {
  std::vector<model::TurnUrlId> urls{model::TurnUrlId{1}, model::TurnUrlId{2}};
  std::uint64_t next = 100;
  std::vector<std::pair<model::TurnUrlId, std::uint64_t>> opened, closed;
  int checks = 0;
  std::vector<model::TurnUrlId> url_ids() const override { return urls; }
  tl::expected<std::uint64_t, turn::TurnOpenRejected> open(std::string_view, model::TurnUrlId url,
                                                           turn::TurnInstant) override {
    if (url.value == 2) return tl::unexpected(turn::TurnOpenRejected::CapReached);
    opened.emplace_back(url, next);
    return next++;
  }
  void close(std::string_view, model::TurnUrlId url, std::uint64_t g) override {
    closed.emplace_back(url, g);
  }
  bool send_check(std::string_view, model::TurnUrlId, std::uint64_t, const stun::SocketAddress&,
                  std::vector<std::uint8_t>) override {
    ++checks;
    return true;
  }
};

model::event::IceCredentials creds(const std::string& ufrag, const std::string& pwd) {
  return {ufrag, secret::String(pwd)};
}

std::shared_ptr<SharedUdpSocket> loopback_socket() {
  auto s = peer::socket::bind_shared_udp(*stun::SocketAddress::parse("127.0.0.1:0"),
                                         peer::socket::noop_protect());
  (void)(*s)->set_nonblocking(true);
  return *s;
}

struct Side {
  std::shared_ptr<SharedUdpSocket> socket = loopback_socket();
  std::shared_ptr<FakeTurnPort> turn = std::make_shared<FakeTurnPort>();
  std::unique_ptr<IceAgentDriver> driver;
  std::vector<model::event::IceReadyInfo> ready;
  int lost = 0;
  std::vector<std::string> signalled;
};

const std::string kPwdA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kPwdB = "bbbbbbbbbbbbbbbbbbbbbbbb";

// Two drivers on loopback sockets, pumped as the command pump does on a manual clock: each
// tick drives both, hands every received datagram to both, and moves signalled candidates across.
class TwoDrivers : public ::testing::Test {
 protected:
  void make(Side& s, const std::string& local, const std::string& remote, bool force_relay,
            bool relay_capable, std::optional<model::event::IceCredentials> own = {}) {
    IceDriverConfig c;
    c.local_key = local;
    c.remote_key = remote;
    c.gather_hosts = {s.socket->local_addr()};
    c.turn = s.turn;
    c.force_relay = force_relay;
    c.local_relay_capable = relay_capable;
    c.protect = peer::socket::noop_protect();
    if (!own) own = creds(local == "A" ? "ufragAAA" : "ufragBBB", local == "A" ? kPwdA : kPwdB);
    s.driver = std::make_unique<IceAgentDriver>(c, std::move(*own), s.socket);
  }
  model::event::OfferAnswer offer_of(const Side& s, std::optional<std::uint16_t> wg_port = {}) {
    model::event::OfferAnswer o;
    o.ice = creds(s.driver->ice_credentials().ufrag,
                  std::string(s.driver->ice_credentials().pwd.reveal()));
    o.wg_listen_port = wg_port;
    return o;
  }
  void drain(Side& from, Side& to, bool relabel_as_relay) {
    for (auto& out : from.driver->drain_outputs()) {
      if (auto* e = std::get_if<ice_output::Event>(&out)) {
        if (auto* r = e->event.get_if<model::event::driver_event::IceReady>())
          from.ready.push_back(r->info);
        if (e->event.get_if<model::event::driver_event::IceLost>()) ++from.lost;
      } else if (auto* c = std::get_if<ice_output::SignalCandidate>(&out)) {
        from.signalled.push_back(c->candidate);
        if (&from == &b_ && hold_b_candidates_) continue;
        std::string text = c->candidate;
        if (relabel_as_relay) text.replace(text.find("typ host"), 8, "typ relay");
        to.driver->on_remote_candidate(text);
      }
    }
  }
  void tick(bool a_sees_b_as_relay = false, std::chrono::milliseconds step = 50ms) {
    for (Side* s : {&a_, &b_}) s->driver->drive_external(now_);
    for (Side* s : {&a_, &b_}) {
      pollfd p{s->socket->fd(), POLLIN, 0};
      ::poll(&p, 1, 5);
      std::array<std::uint8_t, 2048> buf;
      while (auto got = s->socket->recv_from(buf)) {
        const std::span<const std::uint8_t> bytes(buf.data(), got->len);
        if (bytes.size() == 2) {
          punches_.push_back(s->socket->local_addr());
          continue;
        }
        if (use_demux_) {
          // Parsed once, handed to the one driver whose agent owns it.
          auto message = stun::Message::parse(bytes);
          if (!message) continue;
          ::ice::Demux demux;
          for (Side* d : {&a_, &b_}) {
            if (d->driver->agent()) demux.insert(d->driver->agent());
          }
          auto* owner = demux.route(*message);
          for (Side* d : {&a_, &b_}) {
            if (owner && d->driver->agent() == owner) {
              d->driver->handle_shared_message(*message, got->source, now_);
            }
          }
          continue;
        }
        a_.driver->handle_shared_datagram(bytes, got->source, now_);
        b_.driver->handle_shared_datagram(bytes, got->source, now_);
      }
    }
    drain(a_, b_, false);
    drain(b_, a_, a_sees_b_as_relay);
    now_ += step;
  }
  void start(bool a_sees_b_as_relay = false, std::optional<std::uint16_t> wg_port = {}) {
    a_.driver->start_session(a_.driver->ice_credentials(), offer_of(b_, wg_port), now_);
    b_.driver->start_session(b_.driver->ice_credentials(), offer_of(a_, wg_port), now_);
    drain(a_, b_, false);
    drain(b_, a_, a_sees_b_as_relay);
  }

  Side a_, b_;
  bool use_demux_ = false;
  // B's candidates are kept from A (A learns B's address only from B's checks).
  bool hold_b_candidates_ = false;
  std::vector<stun::SocketAddress> punches_;
  IceInstant now_ = IceInstant{} + 1000s;
};

TEST_F(TwoDrivers, HostPathIsReadyOnceWithAPunchAndNoSecretInAnyLog) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  spdlog::set_level(spdlog::level::debug);

  make(a_, "A", "B", false, false);
  make(b_, "B", "A", false, false);
  auto punch_target = loopback_socket();
  start(false, punch_target->local_addr().port);
  EXPECT_EQ(a_.driver->role(), IceRole::Controlled);
  EXPECT_EQ(b_.driver->role(), IceRole::Controlling);
  EXPECT_EQ(a_.driver->policy(), CandidateTypeSet::Full);
  const auto started = now_;
  for (int i = 0; i < 200 && (a_.ready.empty() || b_.ready.empty()); ++i) tick();
  ASSERT_EQ(a_.ready.size(), 1u);
  ASSERT_EQ(b_.ready.size(), 1u);
  EXPECT_EQ(a_.ready[0].priority, model::event::ConnPriority::IceP2p);
  EXPECT_FALSE(a_.ready[0].relayed);
  EXPECT_EQ(a_.ready[0].endpoint, b_.socket->local_addr());
  EXPECT_EQ(a_.ready[0].ice_session, 1u);
  EXPECT_FALSE(a_.ready[0].local_turn);
  EXPECT_LT(now_ - started, 2s);

  // One "ov" to the peer's WireGuard port, a second after the nomination.
  const auto nominated = now_;
  for (int i = 0; i < 40; ++i) tick();
  std::array<std::uint8_t, 16> buf;
  auto punch = punch_target->recv_from(buf);
  ASSERT_TRUE(punch);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + punch->len), "ov");
  EXPECT_GE(now_ - nominated, 1s);
  EXPECT_EQ(a_.ready.size(), 1u);  // the same path is reported once

  auto stats = a_.driver->selected_pair_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->remote_endpoint, b_.socket->local_addr());
  EXPECT_EQ(stats->local_candidate, model::platform::IceCandidateKind::Host);

  a_.driver->teardown_session(true);
  for (auto& o : a_.driver->drain_outputs()) {
    const auto* e = std::get_if<ice_output::Event>(&o);
    if (e && e->event.get_if<model::event::driver_event::IceLost>()) ++a_.lost;
  }
  EXPECT_EQ(a_.lost, 1);
  EXPECT_TRUE(a_.turn->closed == a_.turn->opened);

  // A new session takes the next number.
  a_.driver->start_session(a_.driver->ice_credentials(), offer_of(b_), now_);
  EXPECT_EQ(a_.driver->session_id(), 2u);

  spdlog::set_default_logger(previous);
  const auto text = log.str();
  EXPECT_NE(text.find("created one-shot ICE agent"), std::string::npos);
  for (const auto& secret : {kPwdA, kPwdB}) EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
}

// Both sides answered, but every candidate was lost on the way: neither agent can ever check a
// pair. The sessions must end so that the next offer and answer start fresh ones that connect;
// a connected session is kept however long it lives.
TEST_F(TwoDrivers, AnAttemptThatCannotConnectEndsAndTheNextOfferConnects) {
  make(a_, "A", "B", false, false);
  make(b_, "B", "A", false, false);
  a_.driver->start_session(a_.driver->ice_credentials(), offer_of(b_), now_);
  b_.driver->start_session(b_.driver->ice_credentials(), offer_of(a_), now_);
  const auto started = now_;
  while (now_ - started < 60s) {
    for (Side* s : {&a_, &b_}) {
      s->driver->drive_external(now_);
      (void)s->driver->drain_outputs();
    }
    now_ += 1s;
  }
  EXPECT_FALSE(a_.driver->has_session());
  EXPECT_FALSE(b_.driver->has_session());
  EXPECT_TRUE(a_.turn->closed == a_.turn->opened);

  // The retry: a fresh exchange whose candidates arrive.
  start();
  for (int i = 0; i < 200 && (a_.ready.empty() || b_.ready.empty()); ++i) tick();
  ASSERT_EQ(a_.ready.size(), 1u);
  ASSERT_EQ(b_.ready.size(), 1u);
  EXPECT_EQ(a_.ready[0].ice_session, 2u);
  EXPECT_EQ(a_.ready[0].endpoint, b_.socket->local_addr());

  for (int i = 0; i < 40; ++i) tick(false, 1000ms);
  EXPECT_EQ(a_.driver->session_id(), 2u);
  EXPECT_EQ(b_.driver->session_id(), 2u);
  EXPECT_EQ(a_.lost + b_.lost, 0);
}

TEST_F(TwoDrivers, ARelayedPathWaitsForTheHoldDown) {
  make(a_, "A", "B", false, false);
  make(b_, "B", "A", false, false);
  start(/*a_sees_b_as_relay=*/true);
  const auto started = now_;
  for (int i = 0; i < 200 && a_.ready.empty(); ++i) tick(true);
  ASSERT_EQ(a_.ready.size(), 1u);
  EXPECT_GE(now_ - started, 2s);
  EXPECT_LT(now_ - started, 2s + 100ms);
  EXPECT_EQ(a_.ready[0].priority, model::event::ConnPriority::IceTurn);
  EXPECT_TRUE(a_.ready[0].relayed);
  EXPECT_FALSE(a_.ready[0].local_turn);
  ASSERT_EQ(b_.ready.size(), 1u);
  EXPECT_EQ(b_.ready[0].priority, model::event::ConnPriority::IceP2p);
}

// A learns B's address from B's checks before B's candidate reaches it (peer-reflexive), as
// happens when B's relayed candidate is signalled after its allocation while its checks are
// already on their way. Once the candidate arrives, the selected pair's statistics give its
// signalled kind: the pair is relayed, not a direct one.
TEST_F(TwoDrivers, TheSelectedPairTakesTheKindOfACandidateSignalledAfterItsChecks) {
  hold_b_candidates_ = true;
  make(a_, "A", "B", false, false);
  make(b_, "B", "A", false, false);
  start();
  for (int i = 0; i < 200 && (a_.ready.empty() || b_.ready.empty()); ++i) tick();
  ASSERT_EQ(a_.ready.size(), 1u);
  auto before = a_.driver->selected_pair_stats();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->remote_candidate, model::platform::IceCandidateKind::PeerReflexive);
  EXPECT_EQ(before->remote_endpoint, b_.socket->local_addr());

  ASSERT_FALSE(b_.signalled.empty());
  for (auto text : b_.signalled) {
    text.replace(text.find("typ host"), 8, "typ relay");
    a_.driver->on_remote_candidate(text);
  }
  auto after = a_.driver->selected_pair_stats();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->remote_candidate, model::platform::IceCandidateKind::Relayed);
  EXPECT_EQ(after->local_candidate, model::platform::IceCandidateKind::Host);
  EXPECT_EQ(after->remote_endpoint, b_.socket->local_addr());
}

TEST_F(TwoDrivers, TheParseOnceDispatchGivesTheSameReadyPath) {
  use_demux_ = true;
  make(a_, "A", "B", false, false);
  make(b_, "B", "A", false, false);
  start();
  for (int i = 0; i < 200 && (a_.ready.empty() || b_.ready.empty()); ++i) tick();
  ASSERT_EQ(a_.ready.size(), 1u);
  ASSERT_EQ(b_.ready.size(), 1u);
  EXPECT_EQ(a_.ready[0].endpoint, b_.socket->local_addr());
  EXPECT_EQ(a_.ready[0].priority, model::event::ConnPriority::IceP2p);

  // A new socket after a network change: the session ends with IceLost, the socket is replaced.
  auto fresh = loopback_socket();
  a_.driver->migrate_shared_socket(fresh);
  EXPECT_FALSE(a_.driver->has_session());
  EXPECT_EQ(a_.driver->shared_socket(), fresh);
  auto outs = a_.driver->drain_outputs();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_TRUE(
      std::get<ice_output::Event>(outs[0]).event.get_if<model::event::driver_event::IceLost>());
  a_.driver->set_shared_socket(loopback_socket());  // keeps the current one
  EXPECT_EQ(a_.driver->shared_socket(), fresh);
}

// B starts over with new credentials, as after its session was reset on an uplink change (a new
// socket and address) or after it dropped and re-added A (the same socket): an answer to A's
// offer and an offer of its own. A still holds the connected session of B's former life, which
// can never check B's new credentials; it must give it up on B's offer and connect to B at once,
// not wait out its consent (30 s) or its give-up (20 s) and the next offer.
TEST_F(TwoDrivers, APeerThatStartsOverWithNewCredentialsReplacesTheHeldSessionAtOnce) {
  use_demux_ = true;
  auto run = [&](bool new_address) {
    a_ = Side{};
    b_ = Side{};
    auto& a = a_;
    auto& b = b_;
    make(a, "A", "B", false, false);
    make(b, "B", "A", false, false);
    start();
    for (int i = 0; i < 200 && (a.ready.empty() || b.ready.empty()); ++i) tick();
    ASSERT_EQ(a.ready.size(), 1u);
    ASSERT_EQ(b.ready.size(), 1u);

    // The same credentials again (a re-offer from B's guard): the live session stays.
    a.driver->start_session(a.driver->ice_credentials(), offer_of(b), now_);
    EXPECT_EQ(a.driver->session_id(), 1u);
    EXPECT_TRUE(a.driver->drain_outputs().empty());

    auto socket = new_address ? loopback_socket() : b.socket;
    b = Side{};
    b.socket = socket;
    make(b, "B", "A", false, false, creds("ufragB2B2", "cccccccccccccccccccccccc"));
    b.driver->start_session(b.driver->ice_credentials(), offer_of(a), now_);
    a.driver->start_session(a.driver->ice_credentials(), offer_of(b), now_);
    drain(a, b, false);
    drain(b, a, false);
    EXPECT_EQ(a.lost, 1);  // the former path is reported gone
    EXPECT_EQ(a.driver->session_id(), 2u);

    const auto restarted = now_;
    for (int i = 0; i < 200 && (a.ready.size() < 2 || b.ready.empty()); ++i) tick();
    ASSERT_EQ(a.ready.size(), 2u);
    ASSERT_EQ(b.ready.size(), 1u);
    EXPECT_EQ(a.ready[1].ice_session, 2u);
    EXPECT_EQ(a.ready[1].endpoint, b.socket->local_addr());
    EXPECT_LT(now_ - restarted, 3s);
    // The former session's TURN slot was given back; the new one holds its own.
    ASSERT_EQ(a.turn->opened.size(), 2u);
    EXPECT_EQ(a.turn->closed,
              (std::vector<std::pair<model::TurnUrlId, std::uint64_t>>{a.turn->opened[0]}));
  };
  for (const bool new_address : {true, false}) {
    SCOPED_TRACE(new_address ? "new address" : "same socket");
    run(new_address);
  }
}

TEST_F(TwoDrivers, PoliciesDecideCandidatesAndTurnSlots) {
  struct Case {
    const char* name;
    bool force_relay;
    bool relay_capable;
    std::optional<std::string> remote_relay;
    CandidateTypeSet policy;
    std::size_t candidates;
    std::size_t slots;
  };
  const Case cases[] = {
      {"relay-capable both sides", true, true, "relay.example:443", CandidateTypeSet::P2p, 1, 0},
      {"empty relay address", false, true, "", CandidateTypeSet::Full, 1, 1},
      {"forced relay", true, false, std::nullopt, CandidateTypeSet::RelayOnly, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s;
    make(s, "A", "A", c.force_relay, c.relay_capable);
    auto offer = offer_of(s);
    offer.relay_srv_address = c.remote_relay;
    s.driver->start_session(s.driver->ice_credentials(), offer, now_);
    EXPECT_EQ(s.driver->policy(), c.policy);
    EXPECT_EQ(s.driver->role(), IceRole::Controlled);  // equal keys
    std::size_t candidates = 0, credentials = 0;
    for (auto& o : s.driver->drain_outputs()) {
      candidates += std::holds_alternative<ice_output::SignalCandidate>(o);
      credentials += std::holds_alternative<ice_output::LocalCredentials>(o);
      EXPECT_EQ(log_form(o).find(kPwdA), std::string::npos);
    }
    EXPECT_EQ(candidates, c.candidates);
    EXPECT_EQ(credentials, 1u);
    EXPECT_EQ(s.driver->turn_slots()->size(), c.slots);  // url 2 refused, session goes on

    // A second offer is ignored; a relay candidate is dropped under P2p only.
    s.driver->start_session(s.driver->ice_credentials(), offer, now_);
    EXPECT_TRUE(s.driver->drain_outputs().empty());
    EXPECT_EQ(s.driver->session_id(), 1u);
  }
}

TEST_F(TwoDrivers, TurnStatesAddTheRelayedCandidateOnceAndAFailureClosesTheSlot) {
  make(a_, "A", "B", true, false);
  a_.driver->on_remote_candidate("1 1 udp 1 198.18.0.9 4000 typ host");  // before any offer
  a_.driver->start_session(a_.driver->ice_credentials(), offer_of(a_), now_);
  a_.driver->drain_outputs();
  const auto slot = a_.driver->turn_slots()->at(0);
  const auto relayed = *stun::SocketAddress::parse("198.18.0.50:49152");
  a_.driver->on_turn_state(slot.url_id, slot.generation,
                           turn::TurnState::ready(relayed, slot.generation), now_);
  auto outs = a_.driver->drain_outputs();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_NE(std::get<ice_output::SignalCandidate>(outs[0]).candidate.find("typ relay"),
            std::string::npos);
  a_.driver->on_turn_state(slot.url_id, slot.generation,
                           turn::TurnState::ready(relayed, slot.generation), now_);
  EXPECT_TRUE(a_.driver->drain_outputs().empty());
  a_.driver->on_turn_state(slot.url_id, slot.generation + 1,
                           turn::TurnState::failed(turn::TurnFailure::Expired), now_);
  EXPECT_EQ(a_.driver->turn_slots()->size(), 1u);  // another generation: ignored
  a_.driver->on_turn_state(slot.url_id, slot.generation,
                           turn::TurnState::failed(turn::TurnFailure::Expired), now_);
  EXPECT_TRUE(a_.driver->turn_slots()->empty());
  EXPECT_EQ(a_.turn->closed.size(), 1u);
  EXPECT_TRUE(a_.driver->has_session());  // not the nominated path: the session stays
}

// A TURN server that drops the allocation while its relayed candidate is being checked: the
// relayed pairs fail in the same call. A relay-only session has nothing left and ends at once
// (no IceLost: it never connected); a full one keeps checking its host pairs.
TEST_F(TwoDrivers, ALostAllocationFailsItsRelayedPairsAtOnce) {
  struct Case {
    const char* name;
    bool force_relay;
    bool session_stays;
  };
  for (const auto& c : {Case{"relay only", true, false}, Case{"full", false, true}}) {
    SCOPED_TRACE(c.name);
    Side s;
    make(s, "A", "B", c.force_relay, false);
    s.driver->start_session(s.driver->ice_credentials(), offer_of(s), now_);
    const auto slot = s.driver->turn_slots()->at(0);
    const auto relayed = *stun::SocketAddress::parse("198.18.0.50:49152");
    s.driver->on_turn_state(slot.url_id, slot.generation,
                            turn::TurnState::ready(relayed, slot.generation), now_);
    s.driver->on_remote_candidate("1 1 udp 1 198.18.0.9 4000 typ host");
    auto t = now_;
    for (int i = 0; i < 10; ++i, t += 50ms) s.driver->drive_external(t);
    ASSERT_GT(s.turn->checks, 0);
    s.driver->drain_outputs();

    s.driver->on_turn_state(slot.url_id, slot.generation,
                            turn::TurnState::failed(turn::TurnFailure::Expired), t);
    EXPECT_EQ(s.driver->has_session(), c.session_stays);
    EXPECT_EQ(
        s.turn->closed,
        (std::vector<std::pair<model::TurnUrlId, std::uint64_t>>{{slot.url_id, slot.generation}}));
    for (auto& o : s.driver->drain_outputs()) {
      if (auto* e = std::get_if<ice_output::Event>(&o)) {
        EXPECT_FALSE(e->event.get_if<model::event::driver_event::IceLost>());
      }
    }
    if (c.session_stays) {
      EXPECT_EQ(s.driver->agent()->state(), ::ice::ConnectionState::Checking);
    }
    const auto checks = s.turn->checks;
    for (int i = 0; i < 200; ++i, t += 50ms) s.driver->drive_external(t);
    EXPECT_EQ(s.turn->checks, checks);  // nothing more through the lost relay
  }
}

// What the remote peer sends as often as it likes (candidates before any session, fresh offers,
// candidates that do not parse) writes a few lines per kind in each window and one summary of
// the rest, which never shows the peer's key.
TEST_F(TwoDrivers, APeersFloodWritesABoundedNumberOfLines) {
  testing_support::LogCapture log;
  const auto clock = std::make_shared<async::ManualClock>();
  logging::remote_lines().restart(clock, {});
  const auto map = logging::remote_lines().known_peers();
  const std::vector<std::string> keys{"PEERKEYB"};
  map->replace(keys);
  make(a_, "A", "PEERKEYB", false, false);
  struct Row {
    const char* line;
    const char* kind;
    int sent;
    std::function<void(int)> send;
  };
  const Row rows[] = {
      {"ICE Agent is not initialized yet", "candidate without session", 10'000,
       [&](int) { a_.driver->on_remote_candidate("candidate:1 1 udp 9 10.0.0.1 4 typ host"); }},
      // Each offer starts over with new credentials: two lines each, unlimited.
      {"remote ICE credentials changed", "ICE restart", 1'000,
       [&](int i) {
         model::event::OfferAnswer o;
         o.ice = creds("ufrag" + std::to_string(i), kPwdB);
         a_.driver->start_session(a_.driver->ice_credentials(), std::move(o), now_);
         (void)a_.driver->drain_outputs();
       }},
      {"skipping unparseable remote ICE candidate", "unparseable candidate", 10'000,
       [&](int) { a_.driver->on_remote_candidate("candidate:nonsense"); }},
  };
  for (const auto& row : rows) {
    for (int i = 0; i < row.sent; ++i) row.send(i);
    EXPECT_EQ(log.count(row.line), 3u) << row.kind;
  }
  EXPECT_EQ(log.count("created one-shot ICE agent"), 3u);
  clock->advance(10s);
  logging::remote_lines().flush();
  for (const auto& row : rows) {
    EXPECT_EQ(log.count(std::string("lines of kind ") + row.kind +
                        " from peer [redacted] in the last 10 s"),
              1u)
        << log.text();
  }
  EXPECT_EQ(log.count("PEERKEYB"), 0u);
  EXPECT_LT(log.lines(), 40u) << log.text().substr(0, 3000);
  logging::remote_lines().restart(async::SystemClock::shared(), {});
}

TEST(IceDriverTexts, ConfigAndNonRoutableTable) {
  IceDriverConfig c;
  c.local_key = "secret-local-key";
  c.gather_hosts = {{}, {}};
  const auto text = log_form(c);
  EXPECT_EQ(text.find("secret-local-key"), std::string::npos);
  EXPECT_NE(text.find("gather_hosts: 2"), std::string::npos);
  for (auto [ip, non_routable] : {std::pair{"127.0.0.2", true},
                                  {"169.254.1.1", true},
                                  {"224.0.0.1", true},
                                  {"0.0.0.0", true},
                                  {"255.255.255.255", true},
                                  {"::1", true},
                                  {"::", true},
                                  {"ff02::1", true},
                                  {"fe80::1", true},
                                  {"10.1.2.3", false},
                                  {"198.18.0.1", false},
                                  {"2001:db8::1", false}}) {
    EXPECT_EQ(is_non_routable(*stun::IpAddress::parse(ip)), non_routable) << ip;
  }
}

}  // namespace
}  // namespace orvane::virarov::peer::ice
