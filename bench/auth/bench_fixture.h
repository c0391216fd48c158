// What the facade's benchmarks share: a facade on the core runtime over the fake management
// service, with host callbacks that accept everything, and the percentile report.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/auth/auth_client.h"
#include "core/profile/endpoint.h"
#include "core/runtime/core_runtime.h"
#include "tests/core/auth/accepting_platform.h"
#include "tests/support/mgmt/fake_management.h"

namespace orvane::auth_bench {

namespace asio = boost::asio;

class HostAuth final : public AuthCallbacks {
 public:
  void open_url(const std::string&) override {}
  void show_device_code(const std::string&, const std::string&) override {}
  void on_error(const OrvaneError&) override {}
};

template <typename T>
T run(asio::awaitable<T> task) {
  // A strand, as the product's calls have: an operation's races must not complete on two threads.
  return asio::co_spawn(asio::make_strand(runtime::core_runtime()), std::move(task),
                        asio::use_future)
      .get();
}

// A facade whose profile in `dir` names `mgmt` and holds a fresh device key.
inline std::shared_ptr<auth::AuthClient> facade_over(const mgmt_test::FakeManagement& mgmt,
                                                     const std::filesystem::path& dir) {
  const auto path = dir / "orvane.cfg";
  {
    nlohmann::ordered_json doc;
    doc["ManagementURL"] = nlohmann::ordered_json::parse(
        profile::url_object_value("https://127.0.0.1:" + std::to_string(mgmt.port())).value().dump());
    doc["PrivateKey"] = std::string(profile::generate_device_private_key().reveal());
    std::ofstream(path) << doc.dump();
  }
  auth::AuthClientOptions options;
  options.extra_roots_pem = mgmt.ca_pem();
  return auth::AuthClient::from_profile(profile::OrvaneProfile::open(path).value(), {},
                                        std::make_shared<auth::test::AcceptingPlatform>(),
                                        std::make_shared<HostAuth>(), options)
      .value();
}

struct Stats {
  double p50 = 0, p99 = 0;
};
inline Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

inline void report(const char* name, Stats s, int decimals = 1) {
  std::printf("%-52s p50 %9.*f us   p99 %9.*f us\n", name, decimals, s.p50, decimals, s.p99);
}

}  // namespace orvane::auth_bench
