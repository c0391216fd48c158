// A VPN manager on a main loop that the test turns by hand, over the in-memory VPN service and
// a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/core_client/core_client_protocol.h"
#include "app/vpn/vpn_manager.h"
#include "lib/async/time.h"
#include "lib/async/manual_clock.h"
#include "tests/support/host/vpn/fake_vpn_service.h"

namespace orvane::app::testing {

using host::vpn::Configuration;
using host::vpn::Status;
using host::vpn::TunnelProviderProtocol;
using host::vpn::fakes::FakeVpnService;
using Op = FakeVpnService::Op;

// The bundle base here is what the expected values in the tests derive from: provider bundle
// "io.orvane.test.network-extension" and identity "orvane:io.orvane.test". Change them together.
inline TenantConfig testTenantConfig() {
  TenantConfig c;
  c.bundleIDBase = "io.orvane.test";
  c.urlScheme = "orvane";
  c.defaultMgmtURL = "https://mgmt.example:443";
  c.displayName = "Orvane Test";
  c.keychainAccessGroup = "io.orvane.test.shared";
  return c;
}

inline host::ipc::Error platformError(std::string domain, std::int64_t code,
                                      std::string description = "failure") {
  return host::ipc::Error{std::move(domain), code, std::move(description), {}, nullptr};
}

// Stays empty until the spawned operation returns, so check done() before dereferencing; reading
// an empty outcome is undefined.
template <typename T>
struct Outcome {
  std::optional<T> value;
  bool done() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
};

class VpnFixture : public ::testing::Test {
 protected:
  VpnFixture() { makeManager(); }

  // Replaces the fixture's manager but keeps loop, clock and service, so a test can swap in an
  // On-Demand performer over the same state.
  void makeManager(std::optional<VPNManager::OnDemandPerformer> performer = {}) {
    manager = VPNManager::create(io.get_executor(), service, clock, testTenantConfig(),
                                 std::move(performer));
  }

  // Starts `operation` as a task of the main loop; its result lands in the outcome.
  template <typename T>
  std::shared_ptr<Outcome<T>> spawn(boost::asio::awaitable<T> operation,
                                    boost::asio::cancellation_signal* cancel = nullptr) {
    auto out = std::make_shared<Outcome<T>>();
    // The operation is moved into the closure, which the loop keeps alive until the coroutine
    // ends; the shared outcome outlives whichever side finishes first.
    auto body = [out, op = std::move(operation)]() mutable -> boost::asio::awaitable<void> {
      out->value.emplace(co_await std::move(op));
    };
    if (cancel) {
      // With a cancel signal an exception is dropped and the outcome just stays empty; without one
      // it is rethrown out of the poll and fails the test.
      boost::asio::co_spawn(io, std::move(body),
                            boost::asio::bind_cancellation_slot(cancel->slot(), [](std::exception_ptr) {}));
    } else {
      boost::asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    // Runs the operation to its first real wait, so callers can inspect its early effects at once.
    poll();
    return out;
  }

  // Runs what is ready on the main loop.
  void poll() {
    for (int i = 0; i < 10; ++i) {
      // A loop that ran out of work stays stopped, and polling it again would do nothing without
      // the restart.
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  // Advances the clock in steps, turning the loop after each.
  void advance(async::Duration by, async::Duration step = std::chrono::milliseconds(10)) {
    auto end = clock->now() + by;
    while (clock->now() < end) {
      // The last step is cut to land exactly on the end: 25ms in steps of 10ms goes 10, 10, 5.
      clock->advance(std::min(step, end - clock->now()));
      poll();
    }
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    auto out = spawn(std::move(operation));
    // Gives the operation up to ten seconds of manual time, longer than the five-second stop
    // limit; one that finishes at once leaves the clock untouched.
    for (int i = 0; i < 1000 && !out->done(); ++i) advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(out->done());
    return std::move(*out->value);
  }

  // A canonical configuration, saved and installed.
  void installCanonical(Status status = Status::disconnected) {
    // Set before loading, so the manager already sees this status when it installs the
    // configuration.
    service->status_value = status;
    ASSERT_TRUE(run(manager->loadTunnelPreference()));
  }

  Configuration ownConfiguration(bool withIdentity = true) const {
    Configuration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = "io.orvane.test.network-extension";
    if (withIdentity) p.providerConfiguration = host::PropertyDictionary{{"orvaneConfigurationIdentity", "orvane:io.orvane.test"}};
    c.protocol = p;
    c.isEnabled = true;
    return c;
  }

  // Members are destroyed in reverse order, so the loop outlives the manager that was given its
  // executor.
  boost::asio::io_context io;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<FakeVpnService> service = std::make_shared<FakeVpnService>();
  std::shared_ptr<VPNManager> manager;
};

}  // namespace orvane::app::testing
