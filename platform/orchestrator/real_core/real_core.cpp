#include "platform/orchestrator/real_core/real_core.h"

#include <exception>

#include "platform/core_api/auth_client.h"
#include "platform/core_api/orvane_client.h"
#include "platform/core_api/orvane_core.h"
#include "platform/core_api/orvane_error.h"

namespace orvane::provider {
namespace {

namespace api = orvane::core_api;

Error fromCore(const api::OrvaneError& e) { return CoreError{std::string(api::caseName(e.kind())), e.message()}; }

template <typename F>
auto forward(F&& body) -> CoreResult<decltype(body())> {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const api::OrvaneError& e) {
    return tl::unexpected(fromCore(e));
  } catch (const std::exception& e) {
    return tl::unexpected(Error{OtherError{e.what()}});
  }
}

CoreSessionState fromCore(api::SessionState state) {
  switch (state) {
    case api::SessionState::idle: return CoreSessionState::idle;
    case api::SessionState::connecting: return CoreSessionState::connecting;
    case api::SessionState::connected: return CoreSessionState::connected;
    case api::SessionState::disconnecting: return CoreSessionState::disconnecting;
    case api::SessionState::needsLogin: return CoreSessionState::needsLogin;
  }
  return CoreSessionState::idle;
}

// The callbacks a session's core objects make. Socket protection and tunnel configuration are
// refused until the host's effects are wired here: the core then fails its start honestly
// instead of sending traffic over an unprotected socket.
class PlatformBridge final : public api::Platform {
 public:
  explicit PlatformBridge(std::shared_ptr<CoreSessionPlatform> session) : session_(std::move(session)) {}
  bool protectSocket(std::int32_t) override { return false; }
  std::int32_t configureTunnel(const api::TunnelConfig&) override {
    throw api::OrvaneError(api::OrvaneError::Case::Platform, "tunnel configuration is not available");
  }
  void onStateChange(api::SessionState state) override {
    if (session_) session_->onStateChange(fromCore(state));
  }
  void onPeersUpdate(const std::vector<api::PeerInfo>&) override {}
  void onNetworksUpdate(const std::vector<api::NetworkInfo>&) override {}

 private:
  std::shared_ptr<CoreSessionPlatform> session_;
};

// The setup-key login opens no browser and shows no code.
class SilentAuthCallbacks final : public api::AuthCallbacks {
 public:
  void openUrl(const std::string&) override {}
  void showDeviceCode(const std::string&, const std::string&) override {}
  void onError(const api::OrvaneError&) override {}
};

class RealPreferences final : public CorePreferences {
 public:
  explicit RealPreferences(std::shared_ptr<api::OrvanePreferences> p) : p_(std::move(p)) {}
  CoreResult<std::string> getManagementUrl() override { return forward([&] { return p_->getManagementUrl(); }); }
  CoreResult<void> setManagementUrl(const std::string& url) override {
    return forward([&] { p_->setManagementUrl(url); });
  }
  CoreResult<void> commit() override { return forward([&] { p_->commit(); }); }

 private:
  std::shared_ptr<api::OrvanePreferences> p_;
};

class RealProfile final : public CoreProfile {
 public:
  explicit RealProfile(std::shared_ptr<api::OrvaneProfile> p) : p(std::move(p)) {}
  CoreResult<void> ensureDeviceIdentity() override { return forward([&] { p->ensureDeviceIdentity(); }); }
  CoreResult<std::shared_ptr<CorePreferences>> preferences() override {
    return forward([&]() -> std::shared_ptr<CorePreferences> {
      return std::make_shared<RealPreferences>(p->preferences());
    });
  }
  std::shared_ptr<api::OrvaneProfile> p;
};

class RealClient final : public CoreClient {
 public:
  explicit RealClient(std::shared_ptr<api::OrvaneClient> c) : c_(std::move(c)) {}
  CoreResult<void> setExitNodeRoutingEnabledForNextRun(bool enabled) override {
    return forward([&] { c_->setExitNodeRoutingEnabledForNextRun(enabled); });
  }
  CoreResult<void> setLogLevel(const std::string& level) override { return forward([&] { c_->setLogLevel(level); }); }
  boost::asio::awaitable<CoreResult<void>> runWithoutLogin() override {
    std::optional<Error> failure;
    try {
      auto running = c_->runWithoutLogin();
      co_await std::move(running);
    } catch (const api::OrvaneError& e) {
      failure = fromCore(e);
    } catch (const boost::system::system_error&) {
      failure = Cancelled{};
    } catch (const std::exception& e) {
      failure = OtherError{e.what()};
    }
    if (failure) co_return tl::unexpected(*failure);
    co_return CoreResult<void>{};
  }

 private:
  std::shared_ptr<api::OrvaneClient> c_;
};

class RealAuthClient final : public CoreAuthClient {
 public:
  explicit RealAuthClient(std::shared_ptr<api::AuthClient> c) : c_(std::move(c)) {}
  boost::asio::awaitable<CoreResult<void>> loginSetupKey(std::string setupKey, std::string deviceName) override {
    std::optional<Error> failure;
    try {
      auto login = c_->loginSetupKey(setupKey, deviceName);
      co_await std::move(login);
    } catch (const api::OrvaneError& e) {
      failure = fromCore(e);
    } catch (const boost::system::system_error&) {
      failure = Cancelled{};
    } catch (const std::exception& e) {
      failure = OtherError{e.what()};
    }
    if (failure) co_return tl::unexpected(*failure);
    co_return CoreResult<void>{};
  }

 private:
  std::shared_ptr<api::AuthClient> c_;
};

class RealTenantStore final : public CoreTenantStore {
 public:
  explicit RealTenantStore(std::shared_ptr<api::TenantStore> s) : s_(std::move(s)) {}
  CoreResult<std::optional<CoreTenant>> currentTenant() override {
    return forward([&]() -> std::optional<CoreTenant> {
      auto tenant = s_->currentTenant();
      if (!tenant) return std::nullopt;
      return CoreTenant{tenant->accountId};
    });
  }

 private:
  std::shared_ptr<api::TenantStore> s_;
};

// Only profiles this factory opened can be handed back to it.
const api::OrvaneProfile* unwrap(const std::shared_ptr<CoreProfile>& profile) {
  auto* real = dynamic_cast<RealProfile*>(profile.get());
  return real ? real->p.get() : nullptr;
}

class RealCoreFactory final : public CoreFactory {
 public:
  CoreResult<std::shared_ptr<CoreProfile>> openProfile(const std::filesystem::path& path) override {
    return forward([&]() -> std::shared_ptr<CoreProfile> {
      return std::make_shared<RealProfile>(api::OrvaneProfile::open(path.string()));
    });
  }
  CoreResult<std::shared_ptr<CoreClient>> clientFromProfile(std::shared_ptr<CoreProfile> profile,
                                                            const std::string& udpBind,
                                                            const std::filesystem::path& stateBase,
                                                            const std::vector<std::string>& dns,
                                                            std::shared_ptr<CoreSessionPlatform> platform) override {
    const auto* real = unwrap(profile);
    if (!real) return tl::unexpected(Error{CoreError{"Configuration", "profile from another core"}});
    return forward([&]() -> std::shared_ptr<CoreClient> {
      auto bridge = std::make_shared<PlatformBridge>(std::move(platform));
      return std::make_shared<RealClient>(api::OrvaneClient::fromProfile(*real, udpBind, stateBase.string(), dns, bridge));
    });
  }
  CoreResult<std::shared_ptr<CoreAuthClient>> authClientFromProfile(std::shared_ptr<CoreProfile> profile,
                                                                    const std::vector<std::string>& dns) override {
    const auto* real = unwrap(profile);
    if (!real) return tl::unexpected(Error{CoreError{"Configuration", "profile from another core"}});
    return forward([&]() -> std::shared_ptr<CoreAuthClient> {
      auto bridge = std::make_shared<PlatformBridge>(nullptr);
      auto callbacks = std::make_shared<SilentAuthCallbacks>();
      return std::make_shared<RealAuthClient>(api::AuthClient::fromProfile(*real, dns, bridge, callbacks));
    });
  }
  CoreResult<std::shared_ptr<CoreTenantStore>> openTenantStore(const std::filesystem::path& tenantBase,
                                                               const std::filesystem::path& stateBase) override {
    return forward([&]() -> std::shared_ptr<CoreTenantStore> {
      return std::make_shared<RealTenantStore>(api::TenantStore::open(tenantBase.string(), stateBase.string()));
    });
  }
  CoreResult<void> setPersistentHostname(const std::string& name) override {
    return forward([&] { api::setPersistentHostname(name); });
  }
};

}  // namespace

std::shared_ptr<CoreFactory> makeRealCoreFactory() { return std::make_shared<RealCoreFactory>(); }

}  // namespace orvane::provider
