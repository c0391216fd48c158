#include "core/client/facade/session_port.h"

#include <algorithm>
#include <mutex>

namespace orvane::facade {
namespace {

std::mutex& factory_lock() {
  static std::mutex lock;
  return lock;
}

SessionFactory& installed_factory() {
  static SessionFactory factory;
  return factory;
}

// Without a session runner: the host DNS list is kept, and every run ends at once.
class UnavailableSession final : public Session {
  class Control final : public SessionControl {
   public:
    void stop() override {}
    boost::asio::awaitable<EngineResult<void>> on_network_changed() override {
      co_return EngineResult<void>();
    }
    boost::asio::awaitable<EngineResult<void>> on_updated_host_dns(
        std::vector<stun::IpAddress> servers) override {
      std::lock_guard guard(lock_);
      servers_ = sanitize_host_dns(servers);
      co_return EngineResult<void>();
    }
    boost::asio::awaitable<std::vector<stun::IpAddress>> host_dns() override {
      std::lock_guard guard(lock_);
      co_return servers_;
    }
    boost::asio::awaitable<EngineResult<virarov::selection_store::SelectionReceipt>>
    apply_selection(virarov::event::RouteSelectionOp) override {
      co_return tl::unexpected(EngineError(
          virarov::error::Lifecycle{"selection", "route selection requires a connected session"}));
    }
    std::optional<virarov::platform::Diagnostics> diagnostics() override { return std::nullopt; }
    std::optional<virarov::platform::TenantBlockState> tenant_block() override {
      return std::nullopt;
    }

   private:
    std::mutex lock_;
    std::vector<stun::IpAddress> servers_;
  };
  class Run final : public OwnedRun {
    boost::asio::awaitable<EngineResult<void>> run() override {
      co_return tl::unexpected(
          EngineError(virarov::error::Transient{"connected session runner is unavailable"}));
    }
  };

 public:
  EngineResult<std::unique_ptr<OwnedRun>> run_owned() override {
    return std::unique_ptr<OwnedRun>(std::make_unique<Run>());
  }
  void set_local_lazy_enabled_for_next_run(bool) override {}
  EngineResult<void> set_exit_node_routing_enabled_for_next_run(bool) override { return {}; }
  std::shared_ptr<SessionControl> control() override { return control_; }

 private:
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
};

}  // namespace

std::vector<stun::IpAddress> sanitize_host_dns(const std::vector<stun::IpAddress>& servers) {
  std::vector<stun::IpAddress> kept;
  for (const auto& server : servers) {
    if (kept.size() == kMaxSessionHostDns) break;
    const bool multicast =
        server.is_v4() ? (server.data()[0] & 0xF0) == 0xE0 : server.data()[0] == 0xFF;
    if (server.is_unspecified() || multicast) continue;
    if (std::find(kept.begin(), kept.end(), server) != kept.end()) continue;
    kept.push_back(server);
  }
  return kept;
}

void install_session_factory(SessionFactory factory) {
  std::lock_guard guard(factory_lock());
  installed_factory() = std::move(factory);
}

std::shared_ptr<Session> make_session(SessionInputs inputs) {
  SessionFactory factory;
  {
    std::lock_guard guard(factory_lock());
    factory = installed_factory();
  }
  if (factory) return factory(std::move(inputs));
  return std::make_shared<UnavailableSession>();
}

}  // namespace orvane::facade
