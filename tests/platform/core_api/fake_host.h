// The host's side of the core client for tests and benches: the host's callback interface
// over the one fake Platform of tests/support, so core-API runs are observed as engine runs are.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/core_api/callback_interfaces.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::core_api {

// The host's callbacks handed to the one fake Platform, which records them and answers
// configure_tunnel with a socketpair.
class FakeHost final : public Platform {
 public:
  explicit FakeHost(std::shared_ptr<::support::FakePlatform> fake) : fake_(std::move(fake)) {}

  bool protectSocket(std::int32_t fd) override { return fake_->protect_socket(fd); }
  std::int32_t configureTunnel(const TunnelConfig& config) override {
    virarov::model::platform::TunnelConfig engine;
    engine.address = config.address;
    engine.mtu = static_cast<std::uint32_t>(config.mtu);
    engine.search_domains = config.searchDomains;
    engine.routes = config.routes;
    engine.match_domains = config.matchDomains;
    engine.resolved_routes = config.resolvedRoutes;
    auto answered = fake_->configure_tunnel(engine);
    if (!answered) throw std::runtime_error("tunnel refused");
    return *answered;
  }
  void onStateChange(SessionState state) override {
    fake_->on_state_change(
        static_cast<virarov::model::platform::SessionState>(static_cast<int>(state)));
  }
  void onPeersUpdate(const std::vector<PeerInfo>& peers) override {
    std::vector<virarov::model::platform::PeerInfo> engine;
    for (const auto& peer : peers) {
      virarov::model::platform::PeerInfo one;
      one.public_key = peer.publicKey;
      one.ip = peer.ip;
      one.fqdn = peer.fqdn;
      engine.push_back(std::move(one));
    }
    fake_->on_peers_update(engine);
  }
  void onNetworksUpdate(const std::vector<NetworkInfo>& networks) override {
    std::vector<virarov::model::platform::NetworkInfo> engine;
    for (const auto& network : networks) {
      virarov::model::platform::NetworkInfo one;
      one.name = network.name;
      one.network = network.network;
      one.selected = network.selected;
      engine.push_back(std::move(one));
    }
    fake_->on_networks_update(engine);
  }

 private:
  std::shared_ptr<::support::FakePlatform> fake_;
};

}  // namespace orvane::core_api
