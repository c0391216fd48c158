// Two data planes whose only path is the in-process relay server: WireGuard datagrams go out
// through each peer's relay connection and come back in through the loop's relay polling.
#include <future>

#include <gtest/gtest.h>

#include "core/relay_client/fake_relay_server.h"
#include "tests/core/virarov/dataplane/runtime/node.h"

namespace orvane::virarov::dataplane::runtime::test {
namespace {

using namespace std::chrono_literals;

// A failed start is recorded as a non-fatal failure and gives nullptr, so the caller has to check
// the result before using it.
std::shared_ptr<peer::relay_mgr::RelayManagerAdapter> serve(const std::string& id,
                                                            const std::string& url) {
  relay_client::ManagerConfig config{
      id,
      relay_client::AuthMaterial{
          relay_client::AuthMaterial::Binary{secret::Bytes(std::vector<std::uint8_t>{1})}},
      url,
      5s,
      5s,
      35s,
      std::make_shared<std::function<bool(int)>>([](int) { return true; })};
  auto adapter = peer::relay_mgr::RelayManagerAdapter::serve_protected(std::move(config));
  EXPECT_TRUE(adapter);
  return adapter ? *adapter : nullptr;
}

TEST(RelayPath, EchoCrossesTheRelayServerBothWays) {
  auto server = relay_client::FakeRelayServer::start();
  // The keys are made before the nodes because the relay needs the ids first. Node derives its id
  // from the same public key in the same encoding, so a.id equals ida and b.id equals idb.
  const auto ka = peer::tunnel::generate_keypair(), kb = peer::tunnel::generate_keypair();
  const auto ida = secret::base64_encode(ka.public_key), idb = secret::base64_encode(kb.public_key);
  auto ra = serve(ida, server->dial_url()), rb = serve(idb, server->dial_url());
  ASSERT_TRUE(ra && rb);
  // Both sides open at once, so neither open has to finish before the other begins. If the
  // assertion below returns early, the future's destructor waits for the task, which keeps its
  // captured references valid.
  auto from_b = std::async(
      std::launch::async, [&] { return rb->port().open_conn_or_replace(ida, server->dial_url()); });
  ASSERT_TRUE(ra->port().open_conn_or_replace(idb, server->dial_url()));
  ASSERT_TRUE(from_b.get());

  Node a("100.64.0.1", ka, ra), b("100.64.0.2", kb, rb);
  a.shared->register_peer(b.id, {{b.address + "/32"}, b.keys.public_key, 1});
  b.shared->register_peer(a.id, {{a.address + "/32"}, a.keys.public_key, 2});
  a.install_policy({{b.id, {b.address + "/32"}}});
  b.install_policy({{a.id, {a.address + "/32"}}});
  const PathKind relay{model::event::path_kind::Relay{}};
  // An endpoint takes an address even on the relay path. Neither node's UDP socket is bound to
  // this one, so a datagram sent directly would miss the peer and the echo would fail.
  const auto nowhere = *net::SocketAddress::parse("127.0.0.1:9");
  ASSERT_TRUE(a.shared->set_wg_endpoint(b.id, relay, nowhere, std::nullopt));
  ASSERT_TRUE(b.shared->set_wg_endpoint(a.id, relay, nowhere, std::nullopt));
  a.start();
  b.start();

  const auto request = pk::echo(a.address, b.address, false, 3, 1);
  a.kernel_send(request);
  EXPECT_EQ(b.kernel_recv(), request);
  const auto reply = pk::echo(b.address, a.address, true, 3, 1);
  b.kernel_send(reply);
  EXPECT_EQ(a.kernel_recv(), reply);
  EXPECT_TRUE(a.shared->handshake_completed(b.id));
  // The loops go before the adapters they poll are closed; left to the Node destructors, they
  // would go only after the close.
  a.loop.reset();
  b.loop.reset();
  ra->close();
  rb->close();
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime::test
