// AuthClient, SsoResumeCredential and PreparedSsoRestore through the flat interface of the core
// library, as the platform layer calls them (checksums checked before the first call).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/profile/endpoint.h"
#include "platform/core_api/auth_client.h"
#include "tests/support/temp_dir.h"

namespace orvane::core_api {
namespace {

namespace asio = boost::asio;
using Case = OrvaneError::Case;

class HostPlatform final : public Platform {
 public:
  bool protectSocket(std::int32_t) override { return true; }
  std::int32_t configureTunnel(const TunnelConfig&) override { return -1; }
  void onStateChange(SessionState) override {}
  void onPeersUpdate(const std::vector<PeerInfo>&) override {}
  void onNetworksUpdate(const std::vector<NetworkInfo>&) override {}
};

class HostAuth final : public AuthCallbacks {
 public:
  void openUrl(const std::string&) override {}
  void showDeviceCode(const std::string&, const std::string&) override {}
  void onError(const OrvaneError& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error.kind());
  }
  std::mutex mutex;
  std::vector<Case> errors;
};

Case caught(const std::function<void()>& call) {
  try {
    call();
  } catch (const OrvaneError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no OrvaneError thrown";
  return Case::Panic;
}

// Awaits one platform call on a host thread of its own, as a host task does. The context lives
// for the whole process: a core thread that has just posted a call's completion may still be
// signalling it after the call returns.
template <typename T>
T await(boost::asio::awaitable<T> task) {
  static auto* io = [] {
    auto* context = new asio::io_context;
    std::thread([context] {
      auto work = asio::make_work_guard(*context);
      context->run();
    }).detach();
    return context;
  }();
  return asio::co_spawn(*io, std::move(task), asio::use_future).get();
}

class Boundary : public ::testing::Test {
 protected:
  support::TempDir dir{"orvane-auth-boundary"};
  std::shared_ptr<HostAuth> auth = std::make_shared<HostAuth>();

  std::shared_ptr<AuthClient> client() {
    const auto path = dir / "orvane.cfg";
    nlohmann::ordered_json doc;
    doc["ManagementURL"] = nlohmann::ordered_json::parse(
        profile::url_object_value("https://127.0.0.1:9").value().dump());
    std::ofstream(path) << doc.dump();
    auto profile = OrvaneProfile::open(path.string());
    return AuthClient::fromProfile(*profile, {}, std::make_shared<HostPlatform>(), auth);
  }
};

TEST_F(Boundary, ResumeCredentialBytesAndBounds) {
  struct Row {
    std::size_t size;
    bool ok;
  } rows[] = {{0, false}, {1, true}, {16384, true}, {16385, false}};
  for (const auto& row : rows) {
    std::vector<std::uint8_t> bytes(row.size, 0x7b);
    if (row.ok) {
      auto credential = SsoResumeCredential::fromBytes(bytes);
      EXPECT_EQ(credential->bytes(), bytes) << row.size;
    } else {
      EXPECT_EQ(caught([&] { SsoResumeCredential::fromBytes(bytes); }), Case::SsoResumeBindingMismatch)
          << row.size;
    }
  }
}

TEST_F(Boundary, AFreshClientHoldsNoSession) {
  auto facade = client();
  EXPECT_FALSE(facade->ssoSessionRemainingSeconds());
  const auto capability = facade->ssoResumeCapability();
  EXPECT_FALSE(capability.scopeHasOfflineAccess || capability.hasRefreshCredential);
  facade->clearSsoSession();
  auto profile = OrvaneProfile::open((dir / "orvane.cfg").string());
  EXPECT_EQ(facade->exportSsoResumeCredential(*profile), nullptr);

  EXPECT_EQ(caught([&] { facade->onUpdatedHostDns({}); }), Case::Configuration);
  EXPECT_EQ(caught([&] { facade->onUpdatedHostDns(std::vector<std::string>(65, "198.18.0.1")); }),
            Case::Configuration);
  facade->onUpdatedHostDns(std::vector<std::string>(64, "198.18.0.1"));

  // Asynchronous calls: a listing without a session, a restore of bytes that bind nothing.
  auto store = TenantStore::open((dir / "store").string(), (dir / "state").string());
  EXPECT_EQ(caught([&] { await(facade->listMyTenants(*store)); }), Case::SessionExpired);
  auto credential = SsoResumeCredential::fromBytes({'{', '}'});
  EXPECT_EQ(caught([&] { await(facade->prepareSsoRestore(*credential)); }),
            Case::SsoResumeBindingMismatch);
  std::lock_guard lock(auth->mutex);
  EXPECT_EQ(auth->errors, std::vector<Case>{Case::SsoResumeBindingMismatch});
}

}  // namespace
}  // namespace orvane::core_api
