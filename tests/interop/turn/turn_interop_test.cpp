/*
 * Runs TURN client drivers against a real coturn server on the loopback address and checks what
 * they report. Each test starts its own server, connects drivers to it and pumps them until a
 * condition holds, since a driver reads and answers only while it is stepped. Long waits are made
 * by skipping the engines' clocks, while the server keeps real time.
 */
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "tests/interop/turn/turn_driver.h"
#include "tests/support/turn/coturn.h"

namespace testing_turn {
namespace {

using namespace std::chrono_literals;

// Built once, on first use, and shared by servers and clients, so the drivers trust the CA from
// the same set the server is started with.
const TestPki& pki() {
  static const TestPki value = make_test_pki({"turn.test"}, {"127.0.0.1"});
  return value;
}

const CoturnOptions kOptions;

// The socket always goes to the loopback address; name changes just what the certificate is
// checked against. TLS and DTLS share the server's TLS port.
std::unique_ptr<TurnDriver> connect(const Coturn& server, Wire wire,
                                    const std::string& name = "turn.test",
                                    const std::string& password = kOptions.password) {
  const bool secure = wire == Wire::Tls || wire == Wire::Dtls;
  const stun::SocketAddress address{*stun::IpAddress::parse("127.0.0.1"),
                                    secure ? server.tls_port() : server.port()};
  return std::make_unique<TurnDriver>(wire, address, name, pki().ca_pem, kOptions.user, password);
}

// Steps every driver in turn until `done` holds or 30 s of real time passed: generous, since a
// loaded machine may be slow, and a condition met ends the wait at once.
bool pump(std::initializer_list<TurnDriver*> drivers, const std::function<bool()>& done,
          std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    // All drivers need their turn: data relayed from one reaches the other only when that one
    // reads. A quiet round with two drivers takes about 4 ms.
    for (auto* d : drivers) d->step(2ms);
  }
  return done();
}

bool got(TurnDriver& d, const stun::SocketAddress& from, const std::string& text) {
  for (const auto& r : d.received()) {
    if (r.peer == from && r.text == text) return true;
  }
  return false;
}

// Declares var in the test's own scope, so the body cannot be wrapped in a block. GTEST_SKIP and
// FAIL return from the enclosing function, which must therefore return void. A missing turnserver
// binary skips the test; one that is present but does not start fails it.
#define START_COTURN(var, options)          \
  auto var = Coturn::start(options, pki()); \
  if (!var) {                                                          \
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "turnserver is not installed"; \
    FAIL() << "turnserver did not start";                                                  \
  }                                                                                        \
  (void)0

TEST(CoturnInterop, RelaysBetweenTwoAllocationsBothWaysOverEveryTransport) {
  START_COTURN(server, kOptions);
  for (Wire wire : {Wire::Udp, Wire::Tcp, Wire::Tls, Wire::Dtls}) {
    SCOPED_TRACE(to_string(wire));
    auto a = connect(*server, wire);
    auto b = connect(*server, wire);
    // Waits for a verdict of any kind and not for Ready, so a refusal shows up at once in the
    // asserts below instead of after 30 s.
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] {
      return a->outcome() != Outcome::Pending && b->outcome() != Outcome::Pending;
    }));
    ASSERT_EQ(a->outcome(), Outcome::Ready) << to_string(a->outcome());
    ASSERT_EQ(b->outcome(), Outcome::Ready) << to_string(b->outcome());
    const auto a_relayed = *a->relayed();
    const auto b_relayed = *b->relayed();
    EXPECT_NE(a_relayed, b_relayed);

    // a talks to b over a channel; b answers with Send indications under a permission.
    ASSERT_TRUE(a->engine().bind_channel(b_relayed, a->now()));
    // TURN permissions cover an IP address without its port. Each side needs one for the other's
    // relayed address, or the server drops what arrives from there.
    ASSERT_TRUE(a->engine().create_permission(b_relayed.ip, a->now()));
    ASSERT_TRUE(b->engine().create_permission(a_relayed.ip, b->now()));
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] {
      // Asking again for the same channel returns its state, so the call doubles as the check for
      // Bound.
      auto state = a->engine().bind_channel(b_relayed, a->now());
      return state && *state == turn::ChannelState::Bound &&
             b->engine().has_permission(a_relayed.ip);
    }));

    ASSERT_TRUE(a->send(b_relayed, "ping over a channel"));
    // Five payload bytes after the 4-byte ChannelData header make 9, which TCP and TLS pad to 12.
    ASSERT_TRUE(a->send(b_relayed, "odd12"));  // padding on streams
    EXPECT_TRUE(pump({a.get(), b.get()}, [&] {
      return got(*b, a_relayed, "ping over a channel") && got(*b, a_relayed, "odd12");
    }));
    ASSERT_TRUE(b->send(a_relayed, "pong by indication"));
    EXPECT_TRUE(pump({a.get(), b.get()}, [&] { return got(*a, b_relayed, "pong by indication"); }));

    a->begin_delete();
    EXPECT_TRUE(pump({a.get()}, [&] { return a->outcome() == Outcome::Closed; }))
        << to_string(a->outcome());
  }
}

TEST(CoturnInterop, RefreshesBeforeExpiryAndKeepsRelaying) {
  START_COTURN(server, kOptions);
  auto a = connect(*server, Wire::Udp);
  auto b = connect(*server, Wire::Udp);
  ASSERT_TRUE(pump({a.get(), b.get()}, [&] {
    return a->outcome() == Outcome::Ready && b->outcome() == Outcome::Ready;
  }));
  const auto a_relayed = *a->relayed();
  const auto b_relayed = *b->relayed();
  ASSERT_TRUE(a->engine().bind_channel(b_relayed, a->now()));
  ASSERT_TRUE(b->engine().create_permission(a_relayed.ip, b->now()));
  ASSERT_TRUE(pump({a.get(), b.get()}, [&] {
    auto state = a->engine().bind_channel(b_relayed, a->now());
    return state && *state == turn::ChannelState::Bound && b->engine().has_permission(a_relayed.ip);
  }));

  // Nine minutes pass for the engines: permissions are refreshed every four, the allocation and
  // the channel after nine, each a minute before its lifetime ends; the server accepts them all.
  // Waits for the server's answers too, so that the next skip never overtakes a refresh still
  // in flight.
  const auto refreshed = [&](int expected_a, int expected_b) {
    // Taken after the skip but before the next step, so the refreshes the skip made due are all
    // counted; skipping sends nothing by itself.
    const int a_before = a->transmissions();
    const int b_before = b->transmissions();
    const int a_answered = a->successes();
    const int b_answered = b->successes();
    ASSERT_TRUE(pump({a.get(), b.get()},
                     [&] {
                       return a->transmissions() >= a_before + expected_a &&
                              b->transmissions() >= b_before + expected_b &&
                              a->successes() >= a_answered + expected_a &&
                              b->successes() >= b_answered + expected_b;
                     }))
        << a->transmissions() - a_before << " " << b->transmissions() - b_before << " "
        << a->successes() - a_answered << " " << b->successes() - b_answered;
    EXPECT_EQ(a->outcome(), Outcome::Ready);
    EXPECT_EQ(b->outcome(), Outcome::Ready);
  };
  // The engines now stand just past 241 s, so the permission refresh due at 240 s goes out.
  for (auto* d : {a.get(), b.get()}) d->skip(241s);
  refreshed(1, 1);  // a: the channel's permission; b: its permission
  // Now at about 521 s: permissions refreshed near 241 s have been due again since 481 s, while
  // allocation and channel wait for 540 s.
  for (auto* d : {a.get(), b.get()}) d->skip(280s);
  refreshed(1, 1);  // the permissions again
  // At about 541 s the nine-minute refreshes are due. The permissions, renewed near 521 s, are not
  // due again until about 761 s.
  for (auto* d : {a.get(), b.get()}) d->skip(20s);
  refreshed(2, 1);  // a: allocation and channel; b: allocation
  EXPECT_TRUE(b->engine().has_permission(a_relayed.ip));
  ASSERT_TRUE(a->send(b_relayed, "after refresh"));
  EXPECT_TRUE(pump({a.get(), b.get()}, [&] { return got(*b, a_relayed, "after refresh"); }));
}

TEST(CoturnInterop, WrongPasswordIsRefused) {
  START_COTURN(server, kOptions);
  for (Wire wire : {Wire::Udp, Wire::Tls}) {
    auto a = connect(*server, wire, "turn.test", "wrong password");
    pump({a.get()}, [&] { return a->outcome() != Outcome::Pending; });
    EXPECT_EQ(a->outcome(), Outcome::AuthOrUnreachable) << to_string(wire);
    // An unreachable server gives the same outcome, so the 401 is what proves that the server
    // answered and refused.
    EXPECT_EQ(a->refusal_code(), 401) << to_string(wire);
  }
}

TEST(CoturnInterop, UserQuotaGivesQuotaReached) {
  CoturnOptions options;
  options.user_quota = 1;
  START_COTURN(server, options);
  // The first allocation uses up the quota of 1 and must stay alive while the second one asks.
  auto first = connect(*server, Wire::Udp);
  ASSERT_TRUE(pump({first.get()}, [&] { return first->outcome() == Outcome::Ready; }));
  auto second = connect(*server, Wire::Udp);
  pump({first.get(), second.get()}, [&] { return second->outcome() != Outcome::Pending; });
  EXPECT_EQ(second->outcome(), Outcome::QuotaReached) << to_string(second->outcome());
  EXPECT_EQ(second->refusal_code(), 486);
}

TEST(CoturnInterop, KilledServerExpiresTheAllocation) {
  START_COTURN(server, kOptions);
  auto udp = connect(*server, Wire::Udp);
  auto tcp = connect(*server, Wire::Tcp);
  ASSERT_TRUE(pump({udp.get(), tcp.get()}, [&] {
    return udp->outcome() == Outcome::Ready && tcp->outcome() == Outcome::Ready;
  }));
  server->kill();
  // The stream ends at once; over UDP the next refresh goes unanswered until it times out.
  EXPECT_TRUE(pump({tcp.get()}, [&] { return tcp->outcome() != Outcome::Ready; }));
  // The driver was Ready and had not asked for deletion, so the lost connection counts as Expired
  // and not Closed.
  EXPECT_EQ(tcp->outcome(), Outcome::Expired) << to_string(tcp->outcome());
  udp->skip(540s);
  // The refresh is due after 540 s. Each step lets the engine resend or give up, then its clock
  // moves on 5 s; 40 rounds add at most 200 s with hardly any real waiting.
  for (int i = 0; i < 40 && udp->outcome() == Outcome::Ready; ++i) {
    udp->step(1ms);
    udp->skip(5s);
  }
  EXPECT_EQ(udp->outcome(), Outcome::Expired) << to_string(udp->outcome());
}

TEST(CoturnInterop, CertificateForAnotherNameIsRefused) {
  START_COTURN(server, kOptions);
  for (Wire wire : {Wire::Tls, Wire::Dtls}) {
    auto wrong = connect(*server, wire, "wrong.test");
    pump({wrong.get()}, [&] { return wrong->outcome() != Outcome::Pending; });
    EXPECT_EQ(wrong->outcome(), Outcome::TlsVerify) << to_string(wire);
    // The address the certificate names is accepted as an IP server name.
    auto by_ip = connect(*server, wire, "127.0.0.1");
    pump({by_ip.get()}, [&] { return by_ip->outcome() != Outcome::Pending; });
    EXPECT_EQ(by_ip->outcome(), Outcome::Ready) << to_string(wire);
  }
}

}  // namespace
}  // namespace testing_turn
