/*
 * Lets the core call host objects back and checks what crosses the boundary each way. A host
 * object is lowered to a handle in a process-wide map, the probe in the core calls it through a
 * registered table, and the recording types turn each call into a string that a test compares in
 * order. Errors thrown by the host travel back as a call status, which makeCoreCall raises again
 * as an exception. Some tests skip the probe and call the handle maps and table entries directly.
 * The core must be initialised before a probe is made, and each handle must be released once.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/core_api/orvane_core.h"
#include "tests/platform/core_api/test_support.h"
#include "tests/support/core_probe/probe_flat.h"

namespace orvane::core_api {
namespace {

using testing::bufferOf;
using testing::ProbeFlat;
using testing::takeHex;

struct RecordingPlatform : Platform {
  std::mutex lock;
  std::vector<std::string> calls;
  // Returns the MTU by default, so the number that comes back from the core call proves that the
  // config crossed intact. Tests replace this function to make the configuration fail.
  std::function<std::int32_t(const TunnelConfig&)> configure = [](const TunnelConfig& c) {
    return c.mtu;
  };
  void note(std::string call) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
  bool protectSocket(std::int32_t fd) override {
    note("protect " + std::to_string(fd));
    // Descriptor 13 is the one refused, which gives the tests a false answer next to the true
    // ones.
    return fd != 13;
  }
  std::int32_t configureTunnel(const TunnelConfig& config) override {
    // Noted before configure runs, so a configuration that throws still leaves its record.
    note("configure " + config.address);
    return configure(config);
  }
  void onStateChange(SessionState state) override {
    note("state " + std::to_string(static_cast<int>(state)));
  }
  void onPeersUpdate(const std::vector<PeerInfo>& peers) override {
    note("peers " + std::to_string(peers.size()));
  }
  void onNetworksUpdate(const std::vector<NetworkInfo>& networks) override {
    note("networks " + std::to_string(networks.size()));
  }
};

// Each event carries its arguments in the text, so one comparison of the vector checks content,
// order and the absence of extra calls.
struct RecordingListener : ConnectionListener {
  std::vector<std::string> events;
  void onAddressChanged(const std::string& fqdn, const std::string& ip) override {
    events.push_back("address " + fqdn + " " + ip);
  }
  void onConnected() override { events.push_back("connected"); }
  void onConnecting() override { events.push_back("connecting"); }
  void onDisconnecting() override { events.push_back("disconnecting"); }
  void onDisconnected() override { events.push_back("disconnected"); }
  void onPeersListChanged(std::int64_t n) override {
    events.push_back("peers " + std::to_string(n));
  }
  void onPolicyVerified() override { events.push_back("policy"); }
};

struct RecordingAuth : AuthCallbacks {
  std::vector<std::string> events;
  void openUrl(const std::string& url) override { events.push_back("open " + url); }
  void showDeviceCode(const std::string& url, const std::string& code) override {
    events.push_back("code " + url + " " + code);
  }
  void onError(const OrvaneError& error) override {
    // Joins the case name and the message, since both have to survive the crossing.
    events.push_back("error " + std::string(caseName(error.kind())) + " " + error.message());
  }
};

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureCoreInitialized();
    probe_ = std::make_unique<CoreHandle<ProbeFlat>>(
        UnsafeFromHandle{},
        makeCoreCall([](CallStatus* s) { return orvane_client_core_fn_constructor_probe_new(s); }));
  }
  // Lowers the platform anew on each call, so each call hands the core a handle of its own. A
  // failure of the core call leaves here as the exception makeCoreCall throws.
  std::int32_t configure(const std::shared_ptr<Platform>& platform, const TunnelConfig& config) {
    const auto handle = lowerPlatform(platform);
    const CoreBuffer arg = lowerValue(config);
    return makeCoreCall([&](CallStatus* s) {
      return orvane_client_core_fn_method_probe_configure(probe_->cloneHandle(), handle, arg, s);
    });
  }
  bool protect(const std::shared_ptr<Platform>& platform, std::int32_t fd) {
    const auto handle = lowerPlatform(platform);
    // The answer crosses as a number, and comparing it with 0 turns it back into a bool.
    return makeCoreCall([&](CallStatus* s) {
             return orvane_client_core_fn_method_probe_protect(probe_->cloneHandle(), handle, fd,
                                                               s);
           }) != 0;
  }
  std::unique_ptr<CoreHandle<ProbeFlat>> probe_;
};

TEST_F(CallbackTest, PlatformCallsReachTheImplementationAndHandlesAreFreed) {
  auto platform = std::make_shared<RecordingPlatform>();
  // The map is shared by the whole process, so the test compares its size before and after instead
  // of expecting it to be empty.
  const auto mapped = platformHandleMap().size();
  // The 1420 goes in as the MTU, comes back from the default configure as the descriptor, and is
  // returned by the core. The core also reports a state after configuring, hence the "state 2"
  // between the configure and protect entries below.
  EXPECT_EQ(configure(platform, {"10.0.0.2/32", 1420, {}, {}, {}, {}}), 1420);
  EXPECT_TRUE(protect(platform, 12));
  EXPECT_FALSE(protect(platform, 13));  // a refusal is an answer, not a failure
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"configure 10.0.0.2/32", "state 2",
                                                       "protect 12", "protect 13"}));
  // The core released each handle once its proxy went.
  EXPECT_EQ(platformHandleMap().size(), mapped);
}

TEST_F(CallbackTest, FailedConfigurationsAreFailuresOfTheCoreCall) {
  auto platform = std::make_shared<RecordingPlatform>();
  // A typed error, a foreign exception and a negative descriptor must all end as the same Platform
  // error. Neither "no" nor "host detail" may show up in its message.
  const std::vector<std::function<std::int32_t(const TunnelConfig&)>> failures{
      [](const TunnelConfig&) -> std::int32_t { throw OrvaneError(OrvaneError::Case::Busy, "no"); },
      [](const TunnelConfig&) -> std::int32_t { throw std::runtime_error("host detail"); },
      [](const TunnelConfig&) { return -1; },
  };
  for (const auto& failure : failures) {
    platform->configure = failure;
    try {
      (void)configure(platform, {});
      ADD_FAILURE();
    } catch (const OrvaneError& e) {
      EXPECT_EQ(e, OrvaneError(OrvaneError::Case::Platform,
                               "platform operation failed: foreign tunnel configuration failed"));
    }
  }
}

TEST_F(CallbackTest, ListenerAndAuthEventsArriveInOrder) {
  auto listener = std::make_shared<RecordingListener>();
  makeCoreCall([&](CallStatus* s) {
    orvane_client_core_fn_method_probe_announce(probe_->cloneHandle(),
                                                lowerConnectionListener(listener), s);
  });
  // One announce call fires each listener method once, and the peer count of 3 and both address
  // strings are checked along the way.
  EXPECT_EQ(listener->events,
            (std::vector<std::string>{"address peer.example 100.64.0.1", "connected", "connecting",
                                      "disconnecting", "disconnected", "peers 3", "policy"}));
  auto auth = std::make_shared<RecordingAuth>();
  makeCoreCall([&](CallStatus* s) {
    orvane_client_core_fn_method_probe_sign_in(probe_->cloneHandle(), lowerAuthCallbacks(auth), s);
  });
  EXPECT_EQ(auth->events, (std::vector<std::string>{"error SsoRejected SSO session was rejected",
                                                    "code https://idp.example/device ABCD-EFGH",
                                                    "open https://idp.example/authorize"}));
}

TEST_F(CallbackTest, ALostHandleIsABrokenContractNotACrash) {
  auto listener = std::make_shared<RecordingListener>();
  // The handle is taken out of the map before the core sees it, so the core holds a number with no
  // object behind it.
  const std::uint64_t handle = lowerConnectionListener(listener);
  (void)connectionListenerHandleMap().remove(handle);
  ::testing::internal::CaptureStdout();
  try {
    makeCoreCall([&](CallStatus* s) {
      orvane_client_core_fn_method_probe_announce(probe_->cloneHandle(), handle, s);
    });
    ADD_FAILURE();
  } catch (const CoreInternalError& e) {
    // The failed lookup comes back as a CoreInternalError, not an OrvaneError, because it is a
    // breach of the interface and not an outcome of the operation.
    EXPECT_EQ(e.errorDescription(), "Callback interface failure: unexpectedStaleHandle");
  }
  // Releasing the proxy frees the handle once more; the map only reports it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ConnectionListener handle " + std::to_string(handle) + " was missing when freeing\n");
  EXPECT_TRUE(listener->events.empty());
}

TEST_F(CallbackTest, HandleMapIssuesOddHandlesAndEachLoweringIsItsOwn) {
  HandleMap<int> map;
  // Handles run 1, 3, 5, and equal values are not merged: inserting 7 twice gives two entries, and
  // cloning handle 1 makes a third. Removing 1 therefore leaves 5 usable, while a second remove or
  // a clone of 1 throws.
  EXPECT_EQ(map.insert(7), 1u);
  EXPECT_EQ(map.insert(7), 3u);
  EXPECT_EQ(map.clone(1), 5u);
  EXPECT_EQ(map.remove(1), 7);
  EXPECT_THROW(map.remove(1), CoreInternalError);
  EXPECT_THROW(map.clone(1), CoreInternalError);
  EXPECT_EQ(map.get(5), 7);
}

// The registered tables, called as the core calls them.
TEST_F(CallbackTest, TableEntriesAnswerWithTheirStatus) {
  auto platform = std::make_shared<RecordingPlatform>();
  platform->configure = [](const TunnelConfig&) -> std::int32_t {
    throw OrvaneError(OrvaneError::Case::Busy, "detail that stays here");
  };
  const std::uint64_t handle = platformHandleMap().insert(platform);
  const auto& table = platformCallbackTable();
  // Each call gets a fresh status, so a code or buffer left by the entry before cannot pass for
  // its answer.
  auto status = [] { return CallStatus{0, {0, 0, nullptr}}; };

  CallStatus s = status();
  // No callback here returns 77, so finding it unchanged shows that a failed call leaves the
  // output alone.
  std::int32_t fd = 77;
  table.configure_tunnel(handle, lowerValue(TunnelConfig{}), &fd, &s);
  EXPECT_EQ(s.code, ORVANE_CALL_ERROR);
  EXPECT_EQ(takeHex(s.error_buf), "0000000c");  // the index only, never the message
  EXPECT_EQ(fd, 77);

  s = status();
  // The index 6 names no session state. The entry reports that through the status instead of
  // letting an exception cross into the core, and the implementation is never called.
  table.on_state_change(handle, bufferOf("00000006"), nullptr, &s);
  EXPECT_EQ(s.code, ORVANE_CALL_UNEXPECTED_ERROR);
  EXPECT_EQ(liftString(s.error_buf), "unexpectedEnumCase");

  s = status();
  table.on_state_change(handle + 1000, bufferOf("00000001"), nullptr, &s);
  EXPECT_EQ(s.code, ORVANE_CALL_UNEXPECTED_ERROR);
  EXPECT_EQ(liftString(s.error_buf), "unexpectedStaleHandle");

  s = status();
  // Four zero bytes are a list count of 0, which arrives as an empty vector and is noted as "peers
  // 0".
  table.on_peers_update(handle, bufferOf("00000000"), nullptr, &s);
  EXPECT_EQ(s.code, ORVANE_CALL_SUCCESS);
  s = status();
  // Starts as 9, neither true nor false, so the 0 below must have been written by the entry.
  std::int8_t accepted = 9;
  table.protect_socket(handle, 13, &accepted, &s);
  EXPECT_EQ(s.code, ORVANE_CALL_SUCCESS);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"configure ", "peers 0", "protect 13"}));

  // A clone is a second handle to the same object with a lifetime of its own, so both need a free.
  // Freeing the second one again finds no entry and is only printed.
  const std::uint64_t second = table.clone(handle);
  EXPECT_EQ(second % 2, 1u);
  EXPECT_NE(second, handle);
  table.free(handle);
  table.free(second);
  ::testing::internal::CaptureStdout();
  table.free(second);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Platform handle " + std::to_string(second) + " was missing when freeing\n");

  auto listener = std::make_shared<RecordingListener>();
  const std::uint64_t l = connectionListenerHandleMap().insert(listener);
  s = status();
  // The bytes 6e 61 are "na". The byte c3 opens a two-byte UTF-8 sequence, but 28 cannot continue
  // it, so c3 becomes the replacement character EF BF BD and 28 stays as "(".
  connectionListenerCallbackTable().on_address_changed(l, bufferOf("6e61c328"), bufferOf("31"),
                                                       nullptr, &s);
  EXPECT_EQ(s.code, ORVANE_CALL_SUCCESS);
  EXPECT_EQ(listener->events, (std::vector<std::string>{"address na\xEF\xBF\xBD( 1"}));
  connectionListenerCallbackTable().free(l);
}

TEST_F(CallbackTest, CloningAMissingHandleIsFatal) {
  // Clone takes no status through which it could report a failure, so a missing handle ends the
  // process. EXPECT_DEATH runs the call in a child process, and the test program itself goes on.
  EXPECT_DEATH(platformCallbackTable().clone(999999), "Platform handle was missing when cloning");
}

TEST_F(CallbackTest, CoreMadeObjectsCrossBackAsWrappers) {
  const std::uint64_t handle = makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_probe_core_platform(probe_->cloneHandle(), s);
  });
  // Handles made by the core are even and those of the host maps are odd, so the lowest bit tells
  // which side owns the object.
  EXPECT_EQ(handle % 2, 0u);
  const auto mapped = platformHandleMap().size();
  std::shared_ptr<Platform> wrapper = liftPlatform(handle);
  ASSERT_NE(dynamic_cast<PlatformImpl*>(wrapper.get()), nullptr);
  EXPECT_TRUE(wrapper->protectSocket(4));
  EXPECT_FALSE(wrapper->protectSocket(5));
  EXPECT_EQ(wrapper->configureTunnel(TunnelConfig{"", 1280, {}, {}, {}, {}}), 1280);
  // Handed back to the core, the wrapper passes a clone of its core handle.
  EXPECT_TRUE(protect(wrapper, 8));
  // Lowering the wrapper added no host entry, so the core did not get a proxy around a proxy.
  EXPECT_EQ(platformHandleMap().size(), mapped);
}

}  // namespace
}  // namespace orvane::core_api
