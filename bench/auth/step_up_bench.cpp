// The step-up's own costs, each beside a baseline measured in the same run:
//  - list_second_factors over a held sign-in against the fake management service, beside the
//    bare ListSecondFactors exchange (own connection, server key, sealed request, reply opened):
//    the difference is the call's local share (slot, hold view, lease, classification);
//  - pending_second_factor, which hosts poll, beside sso_session_remaining_seconds (the same
//    session lock and clock reads).
// Prints p50 and p99 in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/auth/auth_client.h"
#include "core/auth/register_flow.h"
#include "core/auth/step_up.h"
#include "core/client/runtime/core_runtime.h"
#include "core/profile/endpoint.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace pb = orvane::control::v1;
using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostPlatform final : public Platform {
 public:
  bool protect_socket(std::int32_t) override { return true; }
  tl::expected<std::int32_t, OrvaneError> configure_tunnel(const types::TunnelConfig&) override {
    return tl::unexpected(OrvaneError::Platform("unused"));
  }
  void on_state_change(types::SessionState) override {}
  void on_peers_update(const std::vector<types::PeerInfo>&) override {}
  void on_networks_update(const std::vector<types::NetworkInfo>&) override {}
};

class HostAuth final : public AuthCallbacks {
 public:
  void open_url(const std::string&) override {}
  void show_device_code(const std::string&, const std::string&) override {}
  void on_error(const OrvaneError&) override {}
};

template <typename T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(runtime::core_runtime(), std::move(task), asio::use_future).get();
}

struct Stats {
  double p50 = 0, p99 = 0;
};
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}
void report(const char* name, Stats s) {
  std::printf("%-52s p50 %9.2f us   p99 %9.2f us\n", name, s.p50, s.p99);
}

const char* kToken = "eyJhbGciOiJub25lIn0.bench.sig";

void hold(auth::AuthClient& client) {
  auth::Generation g;
  {
    auto guard = client.session()->lock();
    auto& state = *guard;
    const auto now = state.now();
    state.live.clear();
    state.live.token.assign(kToken);
    state.live.id_token.assign(kToken);
    state.live.wall_deadline = now.wall + 2h;
    state.live.monotonic_deadline = now.mono + 2h;
    state.live.id_token_wall_deadline = now.wall + 2h;
    state.live.id_token_monotonic_deadline = now.mono + 2h;
    state.sso_flow = auth::sso_flow::kPkce;
    state.id_token_sid_present = true;
    g = state.generation();
  }
  auth::StepUpKindHint hint;
  hint.kind = auth::StepUpOrigin::Kind::Transition;
  auth::tenant_register_mfa_refusal(*client.session(), *client.resume_cell(), g,
                                    {true, true, auth::sso_flow::kPkce}, hint);
}

}  // namespace

int main() {
  mgmt_test::FakeManagement mgmt;
  support::TempDir dir("orvane-step-up-bench");
  {
    nlohmann::ordered_json doc;
    doc["ManagementURL"] = nlohmann::ordered_json::parse(
        profile::url_object_value("https://127.0.0.1:" + std::to_string(mgmt.port())).value().dump());
    doc["PrivateKey"] = std::string(profile::generate_device_private_key().reveal());
    std::ofstream(dir / "orvane.cfg") << doc.dump();
  }
  mgmt.on("ListSecondFactors", [](mgmt_test::Exchange& e) {
    pb::ListSecondFactorsResponse reply;
    reply.add_factors(pb::SECOND_FACTOR_METHOD_TOTP);
    reply.add_allowed_methods(pb::SECOND_FACTOR_METHOD_SECURITY_KEY);
    e.reply(reply);
    return grpc::Status::OK;
  });
  auth::AuthClientOptions options;
  options.extra_roots_pem = mgmt.ca_pem();
  auto client = auth::AuthClient::from_profile(
                    profile::OrvaneProfile::open(dir / "orvane.cfg").value(), {},
                    std::make_shared<HostPlatform>(), std::make_shared<HostAuth>(), options)
                    .value();
  hold(*client);
  auto context = client->operation_context().value();

  constexpr int kRounds = 300;
  std::vector<double> bare, facade;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    auto bare_exchange = [&]() -> asio::awaitable<bool> {
      auto connected = co_await context.connect();
      if (!connected) co_return false;
      auto listed = co_await connected->list_second_factors(secret::String(kToken));
      co_return listed.has_value();
    };
    if (!run(bare_exchange())) return 1;
    bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    auto listed = run(client->list_second_factors());
    if (!listed || !std::holds_alternative<step_up::SecondFactorListOutcome::Listed>(listed->value))
      return 1;
    facade.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const Stats b = stats(bare), f = stats(facade);
  report("bare ListSecondFactors exchange (baseline)", b);
  report("list_second_factors over the hold", f);
  std::printf("%-52s p50 %9.2f us   p99 %9.2f us\n", "step-up's local share", f.p50 - b.p50,
              f.p99 - b.p99);

  constexpr int kPolls = 100'000;
  constexpr int kBatch = 100;
  std::vector<double> base, poll;
  for (int i = 0; i < kPolls / kBatch; ++i) {
    auto start = Clock::now();
    for (int j = 0; j < kBatch; ++j) {
      auto left = client->sso_session_remaining_seconds();
      asm volatile("" : : "r"(&left) : "memory");
    }
    base.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBatch);
    start = Clock::now();
    for (int j = 0; j < kBatch; ++j) {
      auto pending = client->pending_second_factor();
      if (!pending) return 1;
      asm volatile("" : : "r"(&pending) : "memory");
    }
    poll.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBatch);
  }
  report("sso_session_remaining_seconds (baseline)", stats(base));
  report("pending_second_factor", stats(poll));
  return 0;
}
