// The DNS cells plugged into two real data planes over loopback WireGuard: the device's queries
// travel the data-plane loop and the packet paths, group queries and router queries are
// encrypted to the peer, and the peer's answers come back through decryption and the ingress
// checks before the cells see them.
#include "core/virarov/dataplane/dns/runtime/dataplane_dns.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "tests/core/virarov/dataplane/dns/dns_test_util.h"
#include "tests/core/virarov/dataplane/runtime/node.h"

namespace {

using namespace dnstest;
using orvane::virarov::dataplane::runtime::test::Node;
using orvane::virarov::dataplane::runtime::test::pair_direct;
using namespace std::chrono_literals;

// The logging registry is made once on the main thread: the uninstrumented library's lazy
// start from two reader threads at once reads to the thread checker as a race.
const bool kLoggingReady = (spdlog::default_logger(), true);

const Ipv4 kVdns{100, 100, 0, 53};
const Ipv4 kInterceptAddress{100, 100, 0, 54};

Ipv4 v4(const std::string& text) {
  return net::IpAddress::parse(text)->v4_octets();
}

class PluggedDns : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_direct(a, b);
    dns = orvane::virarov::dataplane::DataPlaneDns::make(*a.shared);
    a.shared->set_tunnel_dns(dns);
    a.start();
    b.start();
  }
  // The next packet B's kernel sees that is UDP to `port`.
  std::optional<Seen> at_peer(std::uint16_t port) {
    for (int i = 0; i < 20; ++i) {
      auto p = b.kernel_recv();
      if (!p) return std::nullopt;
      auto seen = parse_packet(*p);
      if (seen && seen->view.dst_port == port) return seen;
    }
    return std::nullopt;
  }
  std::optional<Seen> at_device() {
    auto p = a.kernel_recv();
    if (!p) return std::nullopt;
    return parse_packet(*p);
  }
  template <typename T>
  std::optional<T> engine_event() {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      auto e = a.engine_events->try_recv();
      if (e) {
        if (auto* v = e->template get_if<T>()) return *v;
        continue;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  Node a{"100.64.0.1"}, b{"100.64.0.2"};
  std::shared_ptr<orvane::virarov::dataplane::DataPlaneDns> dns;
};

TEST_F(PluggedDns, ZoneAnswerAndGroupQueryThroughWireGuard) {
  dns->set_vdns_responder(ev::VdnsActivation{
      {{"db.zone.example", ip4({100, 64, 1, 7})}}, {"zone.example"}, ip4(kVdns)});
  dns->set_ns_groups(
      *a.shared,
      ev::NsGroupsActivation{
          {{"corp.example", {sock(v4(b.address), 53)}, false}}, 1, ip4(kVdns), ip4(v4(a.address))});
  auto health = engine_event<ev::engine_event::NsGroupHealth>();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->groups.size(), 1u);

  a.kernel_send(query_packet(v4(a.address), 5555, kVdns, "DB.zone.example", dns::type::kA, 1));
  auto zone = at_device();
  ASSERT_TRUE(zone);
  EXPECT_TRUE(zone->message.header.aa);
  EXPECT_EQ(zone->message.answers.size(), 1u);

  a.kernel_send(query_packet(v4(a.address), 5556, kVdns, "a.corp.example", dns::type::kA, 2));
  auto q = at_peer(53);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->view.src, v4(a.address));
  b.kernel_send(udp(v4(b.address), 53, q->view.src, q->view.src_port,
                    encode(answer_to(q->message, {{100, 64, 1, 1}}))));
  auto answer = at_device();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->view.src, kVdns);
  EXPECT_EQ(answer->view.dst_port, 5556);
  EXPECT_EQ(answer->message.header.id, 2);
  ASSERT_EQ(answer->message.answers.size(), 1u);
}

TEST_F(PluggedDns, InterceptedAnswerHeldUntilReleased) {
  dns->set_dns_interceptor(
      *a.shared, ev::DnsInterceptorActivation{{{"*.routed.example", ip4(v4(b.address)), b.id}},
                                              6,
                                              ip4(kInterceptAddress),
                                              ip4(v4(a.address))});
  a.kernel_send(
      query_packet(v4(a.address), 6000, kInterceptAddress, "app.routed.example", dns::type::kA, 3));
  auto q = at_peer(5353);
  ASSERT_TRUE(q);
  b.kernel_send(udp(v4(b.address), 5353, q->view.src, q->view.src_port,
                    encode(answer_to(q->message, {{198, 18, 7, 7}}))));
  auto resolved = engine_event<ev::engine_event::ResolvedDomain>();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->signal.peer, b.id);
  EXPECT_EQ(resolved->signal.domain, "app.routed.example");
  EXPECT_FALSE(a.kernel_recv(200ms));  // held
  std::optional<Bytes> released;
  {
    auto cell = dns->cells().interceptor().lock();
    ASSERT_TRUE(cell->pending_commit(6, resolved->signal.pending_key));
    released = cell->commit_release(resolved->signal.pending_key);
  }
  ASSERT_TRUE(released);
  a.shared->tun_write(*released);
  auto answer = at_device();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->view.src, kInterceptAddress);
  EXPECT_EQ(answer->view.dst_port, 6000);
  EXPECT_EQ(answer->message.answers.size(), 1u);
}

// The engine's queue is full when the answer comes: the notice is kept, and the idle loop must
// offer it again by itself once the queue has room, not at the next unrelated wake-up (the
// held query's eviction, seconds later, which answers the client SERVFAIL).
TEST_F(PluggedDns, AResolvedNoticeHeldByAFullQueueGoesOnceThereIsRoom) {
  dns->set_dns_interceptor(
      *a.shared, ev::DnsInterceptorActivation{{{"*.routed.example", ip4(v4(b.address)), b.id}},
                                              7,
                                              ip4(kInterceptAddress),
                                              ip4(v4(a.address))});
  a.kernel_send(
      query_packet(v4(a.address), 6001, kInterceptAddress, "app.routed.example", dns::type::kA, 4));
  auto q = at_peer(5353);
  ASSERT_TRUE(q);
  while (a.shared->engine().try_send(
      ev::EngineEvent{ev::engine_event::Platform{ev::platform_inbound::NetworkChanged{}}})) {
  }
  b.kernel_send(udp(v4(b.address), 5353, q->view.src, q->view.src_port,
                    encode(answer_to(q->message, {{198, 18, 7, 8}}))));
  // Correlated (so refused by the full queue), then left for the loop to settle into its wait.
  const auto correlated = std::chrono::steady_clock::now() + 30s;
  while (!dns->cells().interceptor().lock()->pending_commit(7, q->view.src_port) &&
         std::chrono::steady_clock::now() < correlated) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(dns->cells().interceptor().lock()->pending_commit(7, q->view.src_port));
  std::this_thread::sleep_for(300ms);

  // Room again, without waking the loop: the notice arrives well before the held query would
  // be evicted. The loop may offer it again while the queue drains, so it is looked for among
  // the drained events too, not thrown away with them.
  std::optional<ev::engine_event::ResolvedDomain> resolved;
  while (auto e = a.engine_events->try_recv()) {
    if (auto* v = e->get_if<ev::engine_event::ResolvedDomain>()) resolved = *v;
  }
  const auto drained = std::chrono::steady_clock::now();
  if (!resolved) resolved = engine_event<ev::engine_event::ResolvedDomain>();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->signal.domain, "app.routed.example");
  EXPECT_EQ(resolved->signal.pending_key, q->view.src_port);
  EXPECT_LT(std::chrono::steady_clock::now() - drained, 5s);
}

}  // namespace
