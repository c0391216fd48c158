// The scripted core behind the session orchestrator: every core operation is a ScriptedOp, so a
// test makes any step answer, fail with any core error, or hang until released. Objects are
// recorded as they are made, so a test can reach the session's platform callbacks.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/orchestrator/core_seam.h"
#include "tests/support/scripted_core/scripted_core.h"

namespace orvane::testing {

using provider::CoreResult;

class ScriptedPreferences final : public provider::CorePreferences {
 public:
  ScriptedOp<std::string, Error> getUrl{std::string("https://mgmt.example.test")};
  ScriptedOp<std::monostate, Error> setUrl{std::monostate{}};
  ScriptedOp<std::monostate, Error> commitOp{std::monostate{}};
  std::vector<std::string> written;
  CoreResult<std::string> getManagementUrl() override { return getUrl.call(); }
  CoreResult<void> setManagementUrl(const std::string& url) override {
    written.push_back(url);
    return drop(setUrl.call());
  }
  CoreResult<void> commit() override { return drop(commitOp.call()); }

  static CoreResult<void> drop(tl::expected<std::monostate, Error> r) {
    if (!r) return tl::unexpected(r.error());
    return {};
  }
};

class ScriptedProfile final : public provider::CoreProfile {
 public:
  explicit ScriptedProfile(std::filesystem::path where) : path(std::move(where)) {}
  std::filesystem::path path;
  ScriptedOp<std::monostate, Error> identity{std::monostate{}};
  std::shared_ptr<ScriptedPreferences> prefs = std::make_shared<ScriptedPreferences>();
  CoreResult<void> ensureDeviceIdentity() override { return ScriptedPreferences::drop(identity.call()); }
  CoreResult<std::shared_ptr<provider::CorePreferences>> preferences() override {
    return std::shared_ptr<provider::CorePreferences>(prefs);
  }
};

class ScriptedClient final : public provider::CoreClient {
 public:
  ScriptedOp<std::monostate, Error> exitRouting{std::monostate{}};
  ScriptedOp<std::monostate, Error> logLevel{std::monostate{}};
  // The run hangs until released or cancelled (then fails with Cancelled).
  ScriptedOp<std::monostate, Error> run{std::monostate{}, Error{provider::Cancelled{}}};
  std::shared_ptr<provider::CoreSessionPlatform> platform;
  std::vector<std::string> dns;
  ScriptedClient() { run.hang(); }

  CoreResult<void> setExitNodeRoutingEnabledForNextRun(bool) override {
    return ScriptedPreferences::drop(exitRouting.call());
  }
  CoreResult<void> setLogLevel(const std::string&) override { return ScriptedPreferences::drop(logLevel.call()); }
  boost::asio::awaitable<CoreResult<void>> runWithoutLogin() override {
    auto running = run.callAsync();
    auto outcome = co_await std::move(running);
    co_return ScriptedPreferences::drop(std::move(outcome));
  }
};

class ScriptedAuthClient final : public provider::CoreAuthClient {
 public:
  ScriptedOp<std::monostate, Error> login{std::monostate{}, Error{provider::Cancelled{}}};
  boost::asio::awaitable<CoreResult<void>> loginSetupKey(std::string, std::string) override {
    auto calling = login.callAsync();
    auto outcome = co_await std::move(calling);
    co_return ScriptedPreferences::drop(std::move(outcome));
  }
};

class ScriptedTenantStore final : public provider::CoreTenantStore {
 public:
  ScriptedOp<std::optional<provider::CoreTenant>, Error> current{std::optional<provider::CoreTenant>()};
  CoreResult<std::optional<provider::CoreTenant>> currentTenant() override { return current.call(); }
};

class ScriptedCoreFactory final : public provider::CoreFactory {
 public:
  ScriptedOp<std::monostate, Error> openProfileOp{std::monostate{}};
  ScriptedOp<std::monostate, Error> clientOp{std::monostate{}};
  ScriptedOp<std::monostate, Error> authOp{std::monostate{}};
  ScriptedOp<std::monostate, Error> storeOp{std::monostate{}};
  ScriptedOp<std::monostate, Error> hostnameOp{std::monostate{}};
  // The next objects handed out; replaced by fresh ones after each hand-out.
  std::shared_ptr<ScriptedClient> nextClient = std::make_shared<ScriptedClient>();
  std::shared_ptr<ScriptedAuthClient> auth = std::make_shared<ScriptedAuthClient>();
  std::shared_ptr<ScriptedTenantStore> store = std::make_shared<ScriptedTenantStore>();
  // Applied to every profile opened.
  std::function<void(ScriptedProfile&)> onProfile;

  std::vector<std::shared_ptr<ScriptedProfile>> profiles() const {
    std::lock_guard guard(mutex_);
    return profiles_;
  }
  std::vector<std::shared_ptr<ScriptedClient>> clients() const {
    std::lock_guard guard(mutex_);
    return clients_;
  }

  CoreResult<std::shared_ptr<provider::CoreProfile>> openProfile(const std::filesystem::path& path) override {
    if (auto r = openProfileOp.call(); !r) return tl::unexpected(r.error());
    auto profile = std::make_shared<ScriptedProfile>(path);
    if (onProfile) onProfile(*profile);
    std::lock_guard guard(mutex_);
    profiles_.push_back(profile);
    return std::shared_ptr<provider::CoreProfile>(profile);
  }
  CoreResult<std::shared_ptr<provider::CoreClient>> clientFromProfile(
      std::shared_ptr<provider::CoreProfile>, const std::string&, const std::filesystem::path&,
      const std::vector<std::string>& dnsServers, std::shared_ptr<provider::CoreSessionPlatform> platform) override {
    if (auto r = clientOp.call(); !r) return tl::unexpected(r.error());
    std::lock_guard guard(mutex_);
    auto client = nextClient;
    nextClient = std::make_shared<ScriptedClient>();
    client->platform = std::move(platform);
    client->dns = dnsServers;
    clients_.push_back(client);
    return std::shared_ptr<provider::CoreClient>(client);
  }
  CoreResult<std::shared_ptr<provider::CoreAuthClient>> authClientFromProfile(
      std::shared_ptr<provider::CoreProfile>, const std::vector<std::string>&) override {
    if (auto r = authOp.call(); !r) return tl::unexpected(r.error());
    return std::shared_ptr<provider::CoreAuthClient>(auth);
  }
  CoreResult<std::shared_ptr<provider::CoreTenantStore>> openTenantStore(const std::filesystem::path&,
                                                                         const std::filesystem::path&) override {
    if (auto r = storeOp.call(); !r) return tl::unexpected(r.error());
    return std::shared_ptr<provider::CoreTenantStore>(store);
  }
  CoreResult<void> setPersistentHostname(const std::string&) override {
    return ScriptedPreferences::drop(hostnameOp.call());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedProfile>> profiles_;
  std::vector<std::shared_ptr<ScriptedClient>> clients_;
};

}  // namespace orvane::testing
