// A facade over a temporary profile that points at the fake management service, with recording
// host callbacks and helpers that run operations on the core runtime as the boundary does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/auth/auth_client.h"
#include "core/auth/register_flow.h"
#include "core/profile/endpoint.h"
#include "core/runtime/core_runtime.h"
#include "core/store/tenant_store.h"
#include "lib/async/manual_clock.h"
#include "tests/core/auth/accepting_platform.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/temp_dir.h"

namespace orvane::auth::test {

namespace asio = boost::asio;
namespace pb = orvane::control::v1;
using namespace std::chrono_literals;

class RecordingCallbacks final : public AuthCallbacks {
 public:
  std::function<void(const std::string&)> on_open;
  std::function<void(const std::string&, const std::string&)> on_code;

  void open_url(const std::string& url) override {
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
    }
    if (on_open) on_open(url);
  }
  void show_device_code(const std::string& url, const std::string& code) override {
    {
      std::lock_guard lock(mutex_);
      codes_.emplace_back(url, code);
    }
    if (on_code) on_code(url, code);
  }
  void on_error(const OrvaneError& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
  }
  std::vector<OrvaneError> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::pair<std::string, std::string>> codes() const {
    std::lock_guard lock(mutex_);
    return codes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<OrvaneError> errors_;
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, std::string>> codes_;
};

// Runs an operation as one task on a strand of the core runtime, as the product's calls do, and
// waits for it: on the bare multi-threaded runtime the halves of the operation's own races could
// complete on two threads at once.
template <typename T>
T run(Task<T> task) {
  auto future =
      asio::co_spawn(asio::make_strand(runtime::core_runtime()), std::move(task), asio::use_future);
  return future.get();
}

// A started operation that the test can cancel, as dropping the host's call does.
template <typename T>
struct Started {
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(runtime::core_runtime());
  std::future<T> future;
  // On the task's strand: the signal is the task's, and only its strand may touch it.
  void cancel() {
    asio::post(strand, [s = signal] { s->emit(asio::cancellation_type::terminal); });
  }
};

template <typename T>
Started<T> start(Task<T> task) {
  Started<T> started;
  auto promise = std::make_shared<std::promise<T>>();
  started.future = promise->get_future();
  // The handler holds the signal too: the task installs handlers in its slot until it ends,
  // even after the test let go of its `Started`.
  asio::co_spawn(started.strand, std::move(task),
                 asio::bind_cancellation_slot(started.signal->slot(),
                                              [promise, keep = started.signal](std::exception_ptr e,
                                                                               T value) {
                                                if (e) promise->set_exception(e);
                                                else promise->set_value(std::move(value));
                                              }));
  return started;
}

// A unique JWT-shaped token; the fake service reads none of it.
inline std::string token_text(std::string_view marker) {
  return std::string("eyJhbGciOiJub25lIn0.") + std::string(marker) + ".sig";
}

class FacadeFixture : public ::testing::Test {
 protected:
  mgmt_test::FakeManagement mgmt;
  support::TempDir dir{"orvane-auth-facade"};
  std::filesystem::path config_path = dir / "orvane.cfg";
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>();
  std::string extra_roots;

  std::string management_url() const { return "https://127.0.0.1:" + std::to_string(mgmt.port()); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(mgmt.port()); }

  // The configuration file as the client writes it, with extra members to keep.
  void write_config(std::optional<std::string> private_key = std::nullopt,
                    std::optional<std::string> owner = std::nullopt) {
    nlohmann::ordered_json doc;
    doc["WgIface"] = "utun100";
    doc["ManagementURL"] = nlohmann::ordered_json::parse(
        profile::url_object_value(management_url()).value().dump());
    if (private_key) doc["PrivateKey"] = *private_key;
    if (owner) doc["OwnerPrincipalDigest"] = *owner;
    doc["CustomDNSAddress"] = "";
    std::ofstream(config_path) << doc.dump(4);
  }
  std::string read_config() const {
    std::ifstream in(config_path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::shared_ptr<AuthClient> make_client(std::vector<std::string> dns = {},
                                          std::shared_ptr<async::Clock> use_clock = nullptr) {
    AuthClientOptions options;
    options.clock = use_clock ? use_clock : clock;
    options.extra_roots_pem = mgmt.ca_pem() + extra_roots;
    auto profile = profile::OrvaneProfile::open(config_path).value();
    auto made = AuthClient::from_profile(profile, std::move(dns),
                                         std::make_shared<AcceptingPlatform>(), callbacks, options);
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    return made ? *made : nullptr;
  }

  // Installs a sign-on session as a finished sign-in would.
  static Generation sign_in(AuthClient& client, std::string_view marker = "session",
                            std::int64_t expires_in = 3600, bool id_token = true) {
    SsoCredential credential;
    credential.issued_at = client.session()->lock()->now().mono;
    credential.token.assign(token_text(marker));
    if (id_token) credential.id_token.assign(token_text(std::string(marker) + "-id"));
    credential.expires_in = expires_in;
    credential.id_token_has_sid = true;
    const Generation g = client.authentication_generation().value();
    return install_sso_credential_if_current(*client.session(), g, credential,
                                             {SsoPath::Kind::Picker, SsoFlow::Pkce})
        .value();
  }

  // ListTenants answers these rows with this principal.
  void serve_tenants(std::vector<std::pair<std::string, std::string>> rows, std::string principal) {
    mgmt.on("ListTenants", [rows, principal](mgmt_test::Exchange& e) {
      pb::ListMyTenantsResponse reply;
      for (const auto& [id, name] : rows) {
        auto* t = reply.add_tenants();
        t->set_tenant_id(id);
        t->set_name(name);
      }
      reply.set_user_principal_id(principal);
      e.reply(reply);
      return grpc::Status::OK;
    });
  }
};

}  // namespace orvane::auth::test
