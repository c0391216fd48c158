/*
 * Connects two ICE drivers, one thread per network namespace, and pings through a WireGuard tunnel
 * over the path they find. Offers and candidates cross between the threads through mailboxes,
 * while checks, TURN traffic and tunnel packets use real sockets. Each thread runs one polling
 * loop that feeds its driver, TURN registry and tunnel. Tunnel packets are dropped until the
 * driver reports a path, then go directly or through the registry as that path says. The results
 * are copied out after both threads have been joined.
 */
#include "tests/interop/peer/ice_pair.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/virarov/peer/ice/ice_agent_driver.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "tests/support/netns.h"
#include "tests/support/turn/coturn.h"

namespace orvane::virarov::ice_pair {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The queue between the two threads. Order matters: a side posts its offer before its loop can
// post any candidate, so the receiver starts its session first.
struct Mailbox {
  std::mutex mutex;
  std::deque<std::variant<model::event::OfferAnswer, std::string>> items;
  void post(std::variant<model::event::OfferAnswer, std::string> item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
  }
  std::deque<std::variant<model::event::OfferAnswer, std::string>> take() {
    std::lock_guard lock(mutex);
    // Swaps the whole queue out, so the items are handled without the lock and the other side can
    // go on posting.
    return std::exchange(items, {});
  }
};

// An IPv4 packet from `src` to `dst` inside the overlay; byte 20 tells request (8) from reply (0).
Bytes ping_packet(std::uint8_t src_last, std::uint8_t dst_last, std::uint8_t type) {
  Bytes p(64, 0);
  // A 20-byte IPv4 header, total length 64, TTL 64, protocol 1 (ICMP), so the ICMP type lands at
  // byte 20.
  p[0] = 0x45;
  p[3] = 64;
  p[8] = 64;
  p[9] = 1;
  p[12] = 100, p[13] = 64, p[14] = 0, p[15] = src_last;
  p[16] = 100, p[17] = 64, p[18] = 0, p[19] = dst_last;
  p[20] = type;
  return p;
}

// Owned by one thread while it runs; the other thread posts to the inbox and reads fields that
// were fixed before the start.
struct Side {
  const support::netns::Namespace* ns;
  std::string key, remote_key, address;
  std::uint8_t overlay_last;
  wg::KeyPair keys;
  wg::PublicKey peer_public{};
  Mailbox inbox;
  Side* other = nullptr;
  SideResult result;
  // Atomic because run_pair polls it while the thread runs; the plain result may be read only
  // after the join.
  std::atomic<bool> pong_seen{false};
};

void run_side(Side& me, const std::vector<model::TurnServerConfig>& servers, bool relay_only,
              std::atomic<bool>& stop) {
  // Must come before any socket is opened, as a socket belongs to the namespace of the thread that
  // creates it.
  me.ns->enter_this_thread();
  auto bound = peer::socket::bind_shared_udp(*stun::SocketAddress::parse("0.0.0.0:0"),
                                             peer::socket::noop_protect());
  ASSERT_TRUE(bound);
  auto socket = *bound;
  (void)socket->set_nonblocking(true);
  auto registry = std::make_shared<peer::turn::TurnRegistry>(servers, peer::socket::noop_protect(),
                                                             peer::socket::noop_protect());
  peer::ice::IceDriverConfig config;
  config.local_key = me.key;
  config.remote_key = me.remote_key;
  config.bind_addr = *stun::SocketAddress::parse("0.0.0.0:0");
  // The socket is bound to the wildcard address and port 0, so the candidate combines the
  // namespace's address with the port the kernel picked.
  config.gather_hosts = {{*stun::IpAddress::parse(me.address), socket->local_addr().port}};
  config.turn = registry;
  config.force_relay = relay_only;
  config.protect = peer::socket::noop_protect();
  // The driver and the offer must carry the same pair, or the other side's checks would not
  // authenticate.
  const auto credentials = ::ice::Credentials::random();
  peer::ice::IceAgentDriver driver(
      config, {credentials.ufrag, secret::String(credentials.pwd.reveal())}, socket);
  auto tunnel = peer::tunnel::WireGuardTunnel::create({.persistent_keepalive = 25,
                                                       .static_private = me.keys.private_key,
                                                       .peer_public = me.peer_public,
                                                       .session_index = me.overlay_last});
  ASSERT_TRUE(tunnel);
  me.other->inbox.post(model::event::OfferAnswer{
      {credentials.ufrag, secret::String(credentials.pwd.reveal())}, {}, {}, {}, {}, {}});

  Bytes buf(65535), out(65535);
  std::vector<std::uint8_t> scratch(65535);
  // A path with local_turn set is relayed, and its URL id and generation select the allocation;
  // otherwise the packet leaves from the shared socket.
  auto send_path = [&](std::span<const std::uint8_t> bytes, Clock::time_point now) {
    if (!me.result.ready) return;
    const auto& r = *me.result.ready;
    if (r.local_turn) {
      registry->send_wg(me.remote_key, r.local_turn->url_id, r.local_turn->generation, r.endpoint,
                        bytes, now);
    } else {
      (void)socket->send_to(bytes, r.endpoint);
    }
  };
  // Takes tunnel packets from the shared socket and the relay alike. Protocol replies go back out,
  // and decrypted pings are answered or counted.
  auto decapsulate = [&](std::span<const std::uint8_t> datagram, Clock::time_point now) {
    auto outcome = tunnel->decapsulate(datagram, out);
    if (!outcome) return;
    if (auto* net = std::get_if<peer::tunnel::DecapsulateOutcome::ToNetwork>(&outcome->value)) {
      send_path(net->bytes, now);
      // The first reply is sent before this loop, because drain_network writes to the same buffer.
      // An error or an empty result ends it.
      while (auto more = tunnel->drain_network(out)) {
        if (!*more) break;
        send_path(std::span(out).first(**more), now);
      }
    } else if (auto* in =
                   std::get_if<peer::tunnel::DecapsulateOutcome::ToTunnel>(&outcome->value)) {
      if (in->bytes.size() > 20 && in->bytes[20] == 8) {
        me.result.answered_ping = true;
        const auto reply = ping_packet(me.overlay_last, me.other->overlay_last, 0);
        if (auto n = tunnel->encapsulate(reply, out); n && *n > 0) {
          send_path(std::span(out).first(*n), now);
        }
      } else if (in->bytes.size() > 20 && in->bytes[20] == 0) {
        me.result.pong = true;
        me.pong_seen = true;
      }
    }
  };
  // Called after the driver is given input or time, so that new candidates and the ready event are
  // not left waiting.
  auto drain_outputs = [&] {
    for (auto& o : driver.drain_outputs()) {
      if (auto* c = std::get_if<peer::ice::ice_output::SignalCandidate>(&o)) {
        me.other->inbox.post(c->candidate);
      } else if (auto* e = std::get_if<peer::ice::ice_output::Event>(&o)) {
        if (auto* r = e->event.get_if<model::event::driver_event::IceReady>()) {
          me.result.ready = r->info;
          me.result.ready_at = Clock::now();
        }
      }
    }
  };

  auto next_tick = Clock::now();
  auto next_ping = Clock::now();
  while (!stop) {
    const auto now = Clock::now();
    for (auto& item : me.inbox.take()) {
      if (auto* offer = std::get_if<model::event::OfferAnswer>(&item)) {
        // The hold-down is measured from here, where the remote offer is taken up, to ready_at.
        me.result.started = now;
        driver.start_session(driver.ice_credentials(), std::move(*offer), now);
      } else {
        driver.on_remote_candidate(std::get<std::string>(item));
      }
      drain_outputs();
    }
    // Capped at 64 datagrams a pass, so a busy socket cannot hold up the timers or the stop flag.
    for (int i = 0; i < 64; ++i) {
      auto got = socket->recv_from(buf);
      if (!got) break;
      const std::span<const std::uint8_t> d(buf.data(), got->len);
      // Separates STUN from WireGuard on one socket: a 20-byte header, the top two bits clear and
      // the magic cookie 0x2112A442 in bytes 4 to 7. WireGuard types 1 to 4 are below 64 as well,
      // so the cookie decides.
      if (d.size() >= 20 && d[0] < 64 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 &&
          d[7] == 0x42) {
        driver.handle_shared_datagram(d, got->source, now);
        drain_outputs();
      } else if (d.size() > 2) {
        decapsulate(d, now);
      }
    }
    registry->service(now, scratch);
    for (auto& w : registry->drain_wg_inbound()) decapsulate(w.payload, now);
    if (now >= next_tick) {
      // Counted from now, not from the missed time, so a late pass is not followed by a burst of
      // ticks.
      next_tick = now + 50ms;
      driver.drive_external(now);
      drain_outputs();
      for (auto& e : registry->drain_events()) {
        if (auto* s = std::get_if<peer::turn::turn_event::State>(&e)) {
          driver.on_turn_state(s->url_id, s->generation, s->state, now);
        } else {
          const auto& stun_event = std::get<peer::turn::turn_event::Stun>(e);
          driver.on_turn_stun(stun_event.url_id, stun_event.generation, stun_event.from,
                              stun_event.bytes, now);
        }
        drain_outputs();
      }
    }
    // Repeated every 100 ms until answered, since the other side sends nothing back before its own
    // path is ready.
    if (me.result.ready && !me.result.pong && now >= next_ping) {
      next_ping = now + 100ms;
      const auto ping = ping_packet(me.overlay_last, me.other->overlay_last, 8);
      if (auto n = tunnel->encapsulate(ping, out); n && *n > 0) {
        send_path(std::span(out).first(*n), now);
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  driver.teardown_session(false);
  registry->close_all();
  // Closing still needs traffic, so the registry is serviced until it has drained, for one second
  // at most.
  const auto end = Clock::now() + 1s;
  while (!registry->is_drained() && Clock::now() < end) {
    registry->service(Clock::now(), scratch);
    std::this_thread::sleep_for(5ms);
  }
}

const testing_turn::TestPki& pki() {
  // Built on first use and then shared by later runs in the process.
  static const auto value = testing_turn::make_test_pki({"turn.test"}, {"198.18.0.2"});
  return value;
}

}  // namespace

void run_pair(bool relay_only, SideResult& ra, SideResult& rb) {
  auto veth = support::netns::make_veth_pair("ice");
  std::unique_ptr<testing_turn::Coturn> coturn;
  std::vector<model::TurnServerConfig> servers;
  if (relay_only) {
    testing_turn::CoturnOptions options;
    options.listening_ip = veth.b_address;
    coturn = veth.b.call([&] { return testing_turn::Coturn::start(options, pki()); });
    // Returns with both results untouched, so callers find no ready path.
    ASSERT_TRUE(coturn) << "turnserver did not start";
    model::TurnServerConfig c;
    c.url_id = model::TurnUrlId{1};
    c.host = "turn.test";
    c.server = {*stun::IpAddress::parse(veth.b_address), coturn->port()};
    c.username = options.user;
    c.password = secret::String(options.password);
    servers.push_back(c);
  }
  // The two sides mirror each other's keys. The peer keys and cross pointers below must be set
  // before the threads start, because run_side reads them without a lock.
  Side a{&veth.a, "A-key", "B-key", veth.a_address, 1, wg::generate_keypair()};
  Side b{&veth.b, "B-key", "A-key", veth.b_address, 2, wg::generate_keypair()};
  a.peer_public = b.keys.public_key;
  b.peer_public = a.keys.public_key;
  a.other = &b;
  b.other = &a;
  std::atomic<bool> stop{false};
  std::thread ta([&] { run_side(a, servers, relay_only, stop); });
  std::thread tb([&] { run_side(b, servers, relay_only, stop); });
  // Until both sides had an answer to their ping, or a generous deadline.
  const auto end = Clock::now() + 40s;
  while (!(a.pong_seen && b.pong_seen) && Clock::now() < end) std::this_thread::sleep_for(20ms);
  // Reached on success and on timeout alike; coturn is still alive here, so both sides can close
  // their allocations before it goes.
  stop = true;
  ta.join();
  tb.join();
  ra = a.result;
  rb = b.result;
}

}  // namespace orvane::virarov::ice_pair
