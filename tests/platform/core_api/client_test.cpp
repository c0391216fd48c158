// The core client, its profile, preferences and tenant store end to end: the platform-side
// classes over a build of the core library whose clients run scripted sessions.
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/shared/client_flat.h"
#include "platform/core_api/core_call.h"
#include "platform/core_api/orvane_client.h"
#include "tests/platform/core_api/host_task.h"
#include "tests/platform/core_api/recording_auth.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_session/scripted_flat.h"
#include "tests/support/temp_dir.h"

namespace orvane::core_api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Case = OrvaneError::Case;

using host_task::AwaitedCall;
using host_task::caught;
using host_task::eventually;
using host_task::kDeadline;

// Replaces the whole content. The stream closes on return, so the core finds the complete text
// when it opens the file next.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Records what the core asked of the host.
class RecordingPlatform final : public Platform {
 public:
  bool protectSocket(std::int32_t) override { return true; }
  std::int32_t configureTunnel(const TunnelConfig&) override {
    // The throw comes before the descriptor is looked at, so with both set the exception wins.
    if (throwOnConfigure) throw std::runtime_error("host secret text");
    return descriptor;
  }
  void onStateChange(SessionState) override {}
  void onPeersUpdate(const std::vector<PeerInfo>& peers) override {
    std::lock_guard guard(lock);
    peerUpdates.push_back(peers.size());
  }
  void onNetworksUpdate(const std::vector<NetworkInfo>&) override {}

  // Guards peerUpdates, which the core may extend from a thread of its own. The two settings below
  // are atomics, so a test can change them without the lock.
  std::mutex lock;
  std::vector<std::size_t> peerUpdates;
  std::atomic<std::int32_t> descriptor{7};
  std::atomic<bool> throwOnConfigure{false};
};

class RecordingListener final : public ConnectionListener {
 public:
  void onAddressChanged(const std::string& fqdn, const std::string& ip) override {
    add("address " + fqdn + " " + ip);
  }
  void onConnected() override { add("connected"); }
  void onConnecting() override { add("connecting"); }
  void onDisconnecting() override { add("disconnecting"); }
  void onDisconnected() override { add("disconnected"); }
  void onPeersListChanged(std::int64_t n) override { add("peers " + std::to_string(n)); }
  void onPolicyVerified() override { add("policy"); }

  // Waits for a total of `count` events since the listener was made, not for that many new ones.
  // On a timeout it returns what has arrived, so a missing event shows as a failed comparison and
  // not as a hang. The result is a copy, which the caller can read without the lock.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock guard(lock);
    cv.wait_for(guard, kDeadline, [&] { return events.size() >= count; });
    return events;
  }

 private:
  void add(std::string event) {
    std::lock_guard guard(lock);
    events.push_back(std::move(event));
    cv.notify_all();
  }
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> events;
};

// Gives each test a directory of its own with a committed profile that has only a management URL
// set. Tests build clients through client(), then steer and inspect the scripted session behind
// the latest one by its index.
class CoreClient : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(config, "{}");
    auto prefs = OrvanePreferences::open(config.string());
    prefs->setManagementUrl("https://mgmt.orvane.example:443");
    prefs->commit();
    // Keeps the stored form of the profile, so a test can write files that contain the URL just as
    // the core saved it.
    committed = nlohmann::json::parse(read_file(config));
  }

  std::shared_ptr<OrvaneProfile> profile() { return OrvaneProfile::open(config.string()); }

  std::shared_ptr<OrvaneClient> client(std::vector<std::string> dns = {"198.18.0.53"}) {
    auto made = OrvaneClient::fromProfile(*profile(), "0.0.0.0:0", base, dns, platform);
    // Sessions are numbered from 0 in order of creation, so the newest has the index count - 1:
    // with 5 sessions after construction, this client's is 4. That holds only if nothing else
    // makes a session in between. If fromProfile throws, the index keeps its old value.
    session = orvane_client_core_fn_func_scripted_session_count() - 1;
    return made;
  }

  // Must stay the first member: config and base are built from it, and since members are destroyed
  // in reverse order, the directory object outlives the others.
  support::TempDir dir{"orvane-client"};
  fs::path config = dir / "orvane.cfg";
  std::string base = (dir / "state" / "orvane").string();
  std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
  std::uint64_t session = 0;
  nlohmann::json committed;
};

TEST_F(CoreClient, ProfileAndPreferences) {
  // A profile file that does not exist yet opens without an error. One that holds valid JSON but
  // no object at its root is refused.
  auto missing = OrvaneProfile::open((dir / "absent.cfg").string());
  write_file(dir / "array.cfg", "[]");
  EXPECT_EQ(caught([&] { OrvaneProfile::open((dir / "array.cfg").string()); }).kind(),
            Case::Configuration);

  auto opened = profile();
  opened->ensureDeviceIdentity();
  // The whole text is compared, so a second call that made a new key, or rewrote the file in
  // another form, would be noticed.
  const std::string key_after_first = read_file(config);
  opened->ensureDeviceIdentity();
  EXPECT_EQ(read_file(config), key_after_first);
  EXPECT_NE(key_after_first.find("PrivateKey"), std::string::npos);

  // Two instances of one core preferences object: staged through one, committed by the other.
  auto first = opened->preferences();
  auto second = opened->preferences();
  first->setBlockInbound(true);
  // A fresh open reads the file, so it sees the old value while the change is only staged, and the
  // new one after the commit.
  EXPECT_FALSE(OrvanePreferences::open(config.string())->getBlockInbound());
  second->commit();
  EXPECT_TRUE(OrvanePreferences::open(config.string())->getBlockInbound());
  EXPECT_FALSE(second->hasPreSharedKey());
  // The commit wrote the staged change without losing the URL that was already in the file.
  EXPECT_EQ(second->getManagementUrl(), "https://mgmt.orvane.example:443");
}

TEST_F(CoreClient, ConstructionFailures) {
  struct Row {
    std::string name;
    std::string file;
    std::string bind;
    // Empty means the fixture's own base, so the row for a blank base has to use spaces and a tab.
    std::string base;
    std::vector<std::string> dns;
    std::string message;  // empty: the client is built
  };
  // Reusing the stored URL keeps each row's file valid apart from the one thing that row is about.
  const std::string url = "\"ManagementURL\":" + committed["ManagementURL"].dump();
  // One entry over the bound, and below it a list exactly at the bound. All entries are the same
  // address, so the bound counts the entries as given, before any duplicates are dropped.
  std::vector<std::string> many(65, "198.18.0.1");
  std::vector<std::string> bound(64, "198.18.0.1");
  const std::vector<Row> rows = {
      {"blank base",
       "{" + url + "}",
       "0.0.0.0:0",
       "  \t",
       {"198.18.0.1"},
       "state base path is required"},
      {"65 dns", "{" + url + "}", "0.0.0.0:0", "", many,
       "host DNS input exceeds the accepted bound"},
      {"64 dns", "{" + url + "}", "0.0.0.0:0", "", bound, ""},
      {"leading blank",
       "{" + url + "}",
       "0.0.0.0:0",
       "",
       {" 198.18.0.1"},
       "host DNS entries must be IP addresses"},
      {"with port",
       "{" + url + "}",
       "0.0.0.0:0",
       "",
       {"198.18.0.1:53"},
       "host DNS entries must be IP addresses"},
      {"bare v6", "{" + url + "}", "[::]:0", "", {"::1"}, ""},
      {"no dns",
       "{" + url + "}",
       "0.0.0.0:0",
       "",
       {},
       "host DNS list contains no usable resolver address"},
      {"bind without port",
       "{" + url + "}",
       "0.0.0.0",
       "",
       {"198.18.0.1"},
       "UDP bind must be a valid socket address"},
      {"lazy text",
       "{" + url + R"(,"LazyConnectionEnabled":"true"})",
       "0.0.0.0:0",
       "",
       {"198.18.0.1"},
       "stored preference has an invalid JSON type"},
      {"lazy null",
       "{" + url + R"(,"LazyConnectionEnabled":null})",
       "0.0.0.0:0",
       "",
       {"198.18.0.1"},
       ""},
      {"psk number",
       "{" + url + R"(,"PreSharedKey":7})",
       "0.0.0.0:0",
       "",
       {"198.18.0.1"},
       "stored preference has an invalid JSON type"},
      {"psk empty", "{" + url + R"(,"PreSharedKey":""})", "0.0.0.0:0", "", {"198.18.0.1"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(config, row.file);
    const std::string state = row.base.empty() ? base : row.base;
    // Taken anew for each row, because the rows that build a client add sessions to the count.
    const auto sessions = orvane_client_core_fn_func_scripted_session_count();
    if (row.message.empty()) {
      EXPECT_NE(OrvaneClient::fromProfile(*profile(), row.bind, state, row.dns, platform), nullptr);
      continue;
    }
    const auto error =
        caught([&] { OrvaneClient::fromProfile(*profile(), row.bind, state, row.dns, platform); });
    EXPECT_EQ(error.kind(), Case::Configuration);
    EXPECT_EQ(error.message(), row.message);
    // A failed construction leaves no client behind; only the empty DNS list gets as far as a
    // session, which goes with the failure.
    if (row.name != "no dns") {
      EXPECT_EQ(orvane_client_core_fn_func_scripted_session_count(), sessions);
    }
  }

  // A management endpoint over http is refused before any session exists.
  write_file(config, R"({"ManagementURL":"http://mgmt.orvane.example"})");
  // Opening a file with an http endpoint works. It is the setter, and later the construction of a
  // client, that refuses it.
  auto http = OrvanePreferences::open(config.string());
  EXPECT_ANY_THROW(http->setManagementUrl("http://mgmt.orvane.example"));
  const auto sessions = orvane_client_core_fn_func_scripted_session_count();
  EXPECT_EQ(caught([&] {
              OrvaneClient::fromProfile(*profile(), "0.0.0.0:0", base, {"198.18.0.1"}, platform);
            }).kind(),
            Case::Configuration);
  EXPECT_EQ(orvane_client_core_fn_func_scripted_session_count(), sessions);
}

TEST_F(CoreClient, RunStopAndRunAgain) {
  auto made = client();
  EXPECT_EQ(orvane_client_core_fn_func_scripted_claimed(session), 0);
  made->stop();  // nothing to stop
  {
    AwaitedCall run([made]() { return made->runWithoutLogin(); });
    // The second run may only be tried once the first has started. Otherwise the second could take
    // the claim and the first would be the one refused.
    ASSERT_TRUE(
        eventually([&] { return orvane_client_core_fn_func_scripted_runs_started(session) == 1; }));
    // A second run while the first is claimed is refused; the first goes on.
    AwaitedCall second([made]() { return made->runWithoutLogin(); });
    EXPECT_NE(caught([&] { second.result(); }).message().find("session is already running"),
              std::string::npos);
    // A wait of zero only asks whether the run has ended, which shows that the refusal did not
    // disturb it.
    EXPECT_FALSE(run.finished(0ms));
    made->stop();
    made->stop();
    // A stopped run ends normally, not with an error, and the repeated stop has no further effect.
    EXPECT_NO_THROW(run.result());
  }
  AwaitedCall again([made]() { return made->runWithoutLogin(); });
  // The count covers the session's whole life. The first run made it 1 and the refused one added
  // nothing, so 2 means that this run has started.
  ASSERT_TRUE(
      eventually([&] { return orvane_client_core_fn_func_scripted_runs_started(session) == 2; }));
  made->stop();
  EXPECT_NO_THROW(again.result());
}

// Drives a flat run future by hand: created now, polled later.
struct FlatFuture {
  static void wake(std::uint64_t data, std::int8_t result) {
    // The callback data is the address of the driver, so the driver must stay alive until the wake
    // for its last poll has run.
    auto* self = reinterpret_cast<FlatFuture*>(data);
    std::lock_guard guard(self->lock);
    self->ready = result == ORVANE_FUTURE_READY;
    self->woken = true;
    self->cv.notify_all();
  }
  // Polls until Ready, then completes.
  CallStatus complete(CoreFuture future) {
    for (;;) {
      {
        // The flags are cleared before the poll, because the wake may come from within the poll
        // call itself and clearing them afterwards would lose it. The lock is let go first for the
        // same reason: wake takes the same mutex, which is not recursive.
        std::lock_guard guard(lock);
        woken = false;
        ready = false;
      }
      orvane_client_core_future_poll_void(future, &FlatFuture::wake,
                                          reinterpret_cast<std::uint64_t>(this));
      std::unique_lock guard(lock);
      cv.wait_for(guard, kDeadline, [&] { return woken; });
      if (ready) break;
    }
    CallStatus status{0, {0, 0, nullptr}};
    // The outcome has to be taken before the free, which gives up the future. The caller owns the
    // returned status and lifts its error buffer if the code says there is one.
    orvane_client_core_future_complete_void(future, &status);
    orvane_client_core_future_free_void(future);
    return status;
  }
  std::mutex lock;
  std::condition_variable cv;
  bool woken = false;
  bool ready = false;
};

TEST_F(CoreClient, RetireBeforeTheFirstPoll) {
  auto made = client();
  // Creating the future does not start the run, which begins with the first poll. Retiring the
  // client in between must therefore still prevent it.
  const CoreFuture future =
      orvane_client_core_fn_method_orvaneclient_run_without_login(made->cloneHandle());
  made->retire();
  made->retire();
  made->stop();
  FlatFuture driver;
  CallStatus status = driver.complete(future);
  ASSERT_EQ(status.code, ORVANE_CALL_ERROR);
  const OrvaneError error = liftOrvaneError(status.error_buf);
  EXPECT_EQ(error.kind(), Case::Session);
  // The error lifted straight from the core carries the prefix "session operation failed: ". The
  // same failure awaited through runWithoutLogin further down arrives without it.
  EXPECT_EQ(error.message(),
            "session operation failed: client has been retired; construct a new client to run "
            "again");
  EXPECT_EQ(orvane_client_core_fn_func_scripted_runs_started(session), 0u);

  // A future freed before its first poll never starts, and lets go of what it held.
  const auto live = orvane_client_core_fn_func_scripted_live_futures();
  orvane_client_core_future_free_void(
      orvane_client_core_fn_method_orvaneclient_run_without_login(made->cloneHandle()));
  EXPECT_EQ(orvane_client_core_fn_func_scripted_live_futures(), live);
  EXPECT_EQ(orvane_client_core_fn_func_scripted_runs_started(session), 0u);

  AwaitedCall later([made]() { return made->runWithoutLogin(); });
  EXPECT_EQ(caught([&] { later.result(); }).message(),
            "client has been retired; construct a new client to run again");
}

TEST_F(CoreClient, ReleasingTheInstanceNeitherEndsNorCancelsItsRun) {
  auto made = client();
  // A spare handle to the same client, so the test can still stop the run after the wrapper has
  // gone.
  const std::uint64_t kept = made->cloneHandle();
  const CoreFuture future =
      orvane_client_core_fn_method_orvaneclient_run_without_login(made->cloneHandle());
  FlatFuture driver;
  // Driving the future blocks until the run ends, so it needs its own thread while this one drops
  // the wrapper and looks at the session.
  std::thread awaiting([&] {
    const CallStatus status = driver.complete(future);
    EXPECT_EQ(status.code, ORVANE_CALL_SUCCESS);
  });
  ASSERT_TRUE(
      eventually([&] { return orvane_client_core_fn_func_scripted_runs_started(session) == 1; }));
  made.reset();
  // No stop has reached the session and the claim is still held: the run lives on through the
  // handle its future was given.
  EXPECT_EQ(orvane_client_core_fn_func_scripted_stops(session), 0u);
  EXPECT_EQ(orvane_client_core_fn_func_scripted_claimed(session), 1);
  CallStatus status{0, {0, 0, nullptr}};
  // Only this explicit stop ends the run, so the join has to come after it.
  orvane_client_core_fn_method_orvaneclient_stop(kept, &status);
  EXPECT_EQ(status.code, ORVANE_CALL_SUCCESS);
  awaiting.join();
}

TEST_F(CoreClient, AnAbandonedRunHoldsTheClaimUntilItsCleanUpEnds) {
  auto made = client();
  // Scripts the next run so that its clean-up stays pending until scripted_release_cleanup is
  // called further down.
  orvane_client_core_fn_func_scripted_push_run(session, 0, 1);
  {
    AwaitedCall run([made]() { return made->runWithoutLogin(); });
    ASSERT_TRUE(
        eventually([&] { return orvane_client_core_fn_func_scripted_runs_started(session) == 1; }));
    run.cancel();
    // The caller gets its exception while the clean-up is still pending, so the await does not
    // wait for the session to wind down.
    EXPECT_ANY_THROW(run.result());
  }
  // Abandoning asked the session to stop, without ending its clean-up.
  EXPECT_TRUE(eventually([&] { return orvane_client_core_fn_func_scripted_stops(session) == 1; }));
  EXPECT_EQ(orvane_client_core_fn_func_scripted_claimed(session), 1);
  AwaitedCall refused([made]() { return made->runWithoutLogin(); });
  EXPECT_NE(caught([&] { refused.result(); }).message().find("session is already running"),
            std::string::npos);

  orvane_client_core_fn_func_scripted_release_cleanup(session);
  ASSERT_TRUE(
      eventually([&] { return orvane_client_core_fn_func_scripted_claimed(session) == 0; }));
  // Started only after the claim has dropped to 0, since an earlier attempt would be refused like
  // the one above. The refused attempt started nothing, so this run brings the count to 2.
  AwaitedCall admitted([made]() { return made->runWithoutLogin(); });
  ASSERT_TRUE(
      eventually([&] { return orvane_client_core_fn_func_scripted_runs_started(session) == 2; }));
  made->stop();
  EXPECT_NO_THROW(admitted.result());
}

TEST_F(CoreClient, AFailedRunReportsToOnErrorFirst) {
  auto made = client();
  // Scripts the next run to fail with "scripted failure".
  orvane_client_core_fn_func_scripted_push_run(session, 1, 0);
  auto auth = std::make_shared<RecordingAuth>();
  AwaitedCall run([made, auth]() { return made->run(auth); });
  const OrvaneError thrown = caught([&] { run.result(); });
  EXPECT_EQ(thrown.kind(), Case::Session);
  EXPECT_EQ(thrown.message(), "scripted failure");
  {
    // The callback may have run on another thread, so the recorded errors are read under their
    // lock.
    std::lock_guard guard(auth->lock);
    ASSERT_EQ(auth->errors.size(), 1u);
    EXPECT_EQ(auth->errors[0].kind(), thrown.kind());
    // The callback gets the message with its prefix, while the exception thrown to the caller has
    // only "scripted failure".
    EXPECT_EQ(auth->errors[0].message(), "session operation failed: scripted failure");
  }

  // A session task that throws ends the run as "session task failed"; run_without_login has no
  // one to tell.
  orvane_client_core_fn_func_scripted_push_run(session, 2, 0);
  AwaitedCall thrower([made]() { return made->runWithoutLogin(); });
  EXPECT_EQ(caught([&] { thrower.result(); }).message(), "session task failed");
}

TEST_F(CoreClient, CommittedManagementUrlEndsTheRunAndStalesTheClient) {
  auto made = client();
  // Only a preference that is no connection input: the next run is admitted with it.
  auto prefs = OrvanePreferences::open(config.string());
  // Committed after the client was built and yet seen by its run, as the check of scripted_lazy
  // shows: this preference is read when a run starts, not when the client is made.
  prefs->setLazyConnectionEnabled(true);
  prefs->commit();
  {
    AwaitedCall run([made]() { return made->runWithoutLogin(); });
    ASSERT_TRUE(
        eventually([&] { return orvane_client_core_fn_func_scripted_runs_started(session) == 1; }));
    EXPECT_EQ(orvane_client_core_fn_func_scripted_lazy(session), 1);
    prefs->setManagementUrl("https://other.orvane.example");
    prefs->commit();
    // Nobody calls stop here, so the result arrives only because the commit itself ended the run.
    // It counts as a normal end, and the error is left for the next attempt.
    EXPECT_NO_THROW(run.result());
  }
  AwaitedCall next([made]() { return made->runWithoutLogin(); });
  EXPECT_EQ(caught([&] { next.result(); }).kind(), Case::StaleProfile);
  EXPECT_EQ(orvane_client_core_fn_func_scripted_claimed(session), 0);
}

TEST_F(CoreClient, AnUnreadableLazyFlagFailsTheRunAndReleasesTheClaim) {
  auto made = client();
  auto file = nlohmann::json::parse(read_file(config));
  // Text where a JSON boolean belongs. The client was built while the file was still valid, so
  // only the start of the run can trip over it.
  file["LazyConnectionEnabled"] = "true";
  write_file(config, file.dump());
  AwaitedCall run([made]() { return made->runWithoutLogin(); });
  const OrvaneError error = caught([&] { run.result(); });
  EXPECT_EQ(error.kind(), Case::Configuration);
  EXPECT_EQ(error.message(), "stored preference has an invalid JSON type");
  // The failure comes before the session task starts and must not leave the claim behind, or later
  // runs would be refused as already running.
  EXPECT_EQ(orvane_client_core_fn_func_scripted_claimed(session), 0);
  EXPECT_EQ(orvane_client_core_fn_func_scripted_runs_started(session), 0u);
}

TEST_F(CoreClient, AForkedProcessCommittingTheProfileStalesTheClient) {
  const std::string path = config.string();
  // Forked before the client starts its threads; it commits once the client is made.
  auto child = support::Child::fork([path](support::Child::Progress& progress) {
    // Ends the child by a signal after 20 seconds if the parent never gets as far as go.
    alarm(20);
    if (!progress.await_go()) return 2;
    auto prefs = OrvanePreferences::open(path);
    prefs->setManagementUrl("https://moved.orvane.example");
    prefs->commit();
    return 0;
  });
  // The client must exist before the child commits. Made afterwards, it would be built from the
  // moved URL and would not be stale.
  auto made = client();
  child.go();
  // A status of 0 means that the commit has been made, so the run below is sure to meet the
  // changed profile. A child that was never told to go returns 2.
  ASSERT_EQ(child.wait(kDeadline), 0);
  AwaitedCall next([made]() { return made->runWithoutLogin(); });
  EXPECT_EQ(caught([&] { next.result(); }).kind(), Case::StaleProfile);
}

TEST_F(CoreClient, ExitNodeRoutingOnlyWhileIdle) {
  auto made = client();
  made->setExitNodeRoutingEnabledForNextRun(true);
  EXPECT_EQ(orvane_client_core_fn_func_scripted_exit_node_routing(session), 1);
  AwaitedCall run([made]() { return made->runWithoutLogin(); });
  // The refusal depends on a running session, so the test waits for the start before it tries the
  // change.
  ASSERT_TRUE(
      eventually([&] { return orvane_client_core_fn_func_scripted_runs_started(session) == 1; }));
  EXPECT_EQ(caught([&] { made->setExitNodeRoutingEnabledForNextRun(false); }).message(),
            "lifecycle stage session failed: exit node routing cannot be changed while the "
            "session is running");
  // The refused change left the earlier value in place.
  EXPECT_EQ(orvane_client_core_fn_func_scripted_exit_node_routing(session), 1);
  made->stop();
  EXPECT_NO_THROW(run.result());
}

TEST_F(CoreClient, SelectionBoundsAndReceipts) {
  auto made = client();
  const std::string bound = "route selection exceeds the accepted id-count or id-length bound";
  const std::string no_session =
      "lifecycle stage selection failed: route selection requires a connected session";
  // Each appended character takes two bytes in UTF-8, so these strings have 200 and 300 bytes. The
  // second is refused although its 150 characters are fewer than 256, which shows that the bound
  // counts bytes.
  std::string two_byte_100, two_byte_150;
  for (int i = 0; i < 100; ++i) two_byte_100 += "\xC3\xA9";
  for (int i = 0; i < 150; ++i) two_byte_150 += "\xC3\xA9";
  // Exactly at both bounds, with 1024 ids of 256 bytes each. The two lists below go over by one id
  // and by one byte. The long id stands second, so a check of only the first would miss it.
  std::vector<std::string> edge(1024, std::string(256, 'a'));
  std::vector<std::string> over_count(1025, "a");
  std::vector<std::string> over_length = {"a", std::string(257, 'b')};
  struct Row {
    std::vector<std::string> ids;
    Case kind;
    std::string message;
  };
  // No session is connected yet, so a list within the bounds gets as far as the session error. A
  // list outside them fails as Configuration, which shows that the ids are checked first.
  const std::vector<Row> rows = {
      {{},
       Case::Configuration,
       "route selection requires at least one id; use select_all/deselect_all for a total "
       "change"},
      {edge, Case::Session, no_session},
      {over_count, Case::Configuration, bound},
      {over_length, Case::Configuration, bound},
      {{two_byte_100}, Case::Session, no_session},
      {{two_byte_150}, Case::Configuration, bound},
  };
  for (const auto& row : rows) {
    const auto selected = caught([&] { made->selectNetworks(row.ids, false); });
    EXPECT_EQ(selected.kind(), row.kind);
    EXPECT_EQ(selected.message(), row.message);
    EXPECT_EQ(caught([&] { made->deselectNetworks(row.ids); }).message(), row.message);
  }
  EXPECT_EQ(caught([&] { made->selectAllNetworks(); }).message(), no_session);
  // None of the refused selections reached the session.
  EXPECT_EQ(orvane_client_core_fn_func_scripted_selection_count(session), 0u);

  AwaitedCall run([made]() { return made->runWithoutLogin(); });
  ASSERT_TRUE(
      eventually([&] { return orvane_client_core_fn_func_scripted_runs_started(session) == 1; }));
  // Scripts the receipt for the next selection only: one id not recognised, and a change that was
  // not saved because of a lock.
  orvane_client_core_fn_func_scripted_push_receipt(session, 0, 1);
  const SelectionReceipt partial = made->selectNetworks({"known", "unknown"}, true);
  EXPECT_EQ(partial.unrecognizedIds, 1u);
  ASSERT_TRUE(
      std::holds_alternative<SelectionPersistence::notPersisted>(partial.persistence.value));
  EXPECT_EQ(std::get<SelectionPersistence::notPersisted>(partial.persistence.value).reason,
            SelectionPersistFailure::locked);
  // The scripted receipt is used up, so this one reports no unknown ids and a saved change.
  const SelectionReceipt all = made->selectAllNetworks();
  EXPECT_EQ(all.unrecognizedIds, 0u);
  EXPECT_TRUE(std::holds_alternative<SelectionPersistence::persisted>(all.persistence.value));
  orvane_client_core_fn_func_scripted_push_receipt(session, 1, -1);
  EXPECT_EQ(caught([&] { made->deselectAllNetworks(); }).message(),
            "route selection configuration superseded");
  // The superseded selection counts as well, because it did reach the session before it failed:
  // one partial, one for all networks and one superseded make 3.
  EXPECT_EQ(orvane_client_core_fn_func_scripted_selection_count(session), 3u);
  made->stop();
  EXPECT_NO_THROW(run.result());
}

TEST_F(CoreClient, HostDnsAndNetworkChanges) {
  auto made = client();
  std::vector<std::string> over(65, "198.18.0.9");
  EXPECT_EQ(caught([&] { made->onUpdatedHostDns(over); }).message(),
            "host DNS input exceeds the accepted bound");
  // A single bad entry refuses the whole list. The valid address before it is not taken over, and
  // the list from construction stays in force.
  EXPECT_EQ(caught([&] {
              made->onUpdatedHostDns({"198.18.0.1", "dns.example"});
            }).message(),
            "host DNS entries must be IP addresses");
  auto kept = [&] { return liftString(orvane_client_core_fn_func_scripted_host_dns(session)); };
  EXPECT_EQ(kept(), "198.18.0.53");
  made->onUpdatedHostDns({"198.18.0.1", "0.0.0.0", "224.0.0.1", "198.18.0.1", "198.18.0.2",
                          "2001:db8::1", "198.18.0.3", "198.18.0.4"});
  EXPECT_EQ(kept(), "198.18.0.1,198.18.0.2,2001:db8::1,198.18.0.3");
  // An update may empty the list, although a client cannot be constructed with an empty one.
  made->onUpdatedHostDns({});
  EXPECT_EQ(kept(), "");
  made->onNetworkChanged();
  made->onNetworkChanged();
  // Each notice counts, even if nothing differs from the one before.
  EXPECT_EQ(orvane_client_core_fn_func_scripted_network_generation(session), 2u);
}

TEST_F(CoreClient, SnapshotsDiagnosticsAndTheListenerReplay) {
  auto made = client();
  EXPECT_TRUE(made->peers().empty());
  EXPECT_TRUE(made->networks().empty());
  const Diagnostics before = made->getDiagnostics();
  EXPECT_EQ(before.build.coreVersion, "0.1.0");
  EXPECT_FALSE(before.tenantBlock.has_value());
  EXPECT_FALSE(before.hostDns.has_value());

  auto listener = std::make_shared<RecordingListener>();
  made->setConnectionListener(listener);
  // A new listener is told the current state and peer count at once, so it need not wait for the
  // next change.
  EXPECT_EQ(listener->wait_for(2), (std::vector<std::string>{"disconnected", "peers 0"}));

  orvane_client_core_fn_func_scripted_report_peers(session, 3);
  orvane_client_core_fn_func_scripted_report_networks(session, 2);
  const auto peers = made->peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[2].publicKey, "peer-key-2-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(made->networks().size(), 2u);
  // Two events came from the replay, so the third is the peer report. The update of the networks
  // adds no listener event.
  EXPECT_EQ(listener->wait_for(3).back(), "peers 3");
  {
    std::lock_guard guard(platform->lock);
    // The host platform hears of the report once, with the full list of three peers.
    EXPECT_EQ(platform->peerUpdates, (std::vector<std::size_t>{3}));
  }
  made->removeConnectionListener();
  // The closed lane's worker gives the listener back to the host.
  EXPECT_TRUE(eventually([&] { return listener.use_count() == 1; }));
}

TEST_F(CoreClient, TunnelConfigurationThroughTheHost) {
  auto made = client();
  CoreBuffer error{0, 0, nullptr};
  // The 7 is the platform's default descriptor, passed through unchanged.
  EXPECT_EQ(orvane_client_core_fn_func_scripted_configure_tunnel(session, &error), 7);
  platform->descriptor = -1;
  EXPECT_EQ(orvane_client_core_fn_func_scripted_configure_tunnel(session, &error), -1);
  EXPECT_EQ(liftString(error), "foreign tunnel configuration failed");
  platform->throwOnConfigure = true;
  // Emptied before the next call, so the text checked below cannot be left over from the failure
  // above. The exception's own text stays on the host side, and the core sees the same message as
  // for a negative descriptor.
  error = {0, 0, nullptr};
  EXPECT_EQ(orvane_client_core_fn_func_scripted_configure_tunnel(session, &error), -1);
  EXPECT_EQ(liftString(error), "foreign tunnel configuration failed");
}

TEST_F(CoreClient, BadArgumentsNameTheArgumentAndReleaseTheReceiver) {
  auto made = client();
  auto opened = profile();
  // Counted while both wrappers are alive. Each call below is given a cloned receiver, and a
  // matching count at the end proves that the clones were released although the arguments were
  // rejected.
  const auto live = orvane_client_core_fn_func_scripted_live_objects();

  CallStatus status{0, {0, 0, nullptr}};
  // Calls the flat function directly, because the wrapper takes a bool and could not pass the 2,
  // which is neither true nor false.
  orvane_client_core_fn_method_orvaneclient_set_exit_node_routing_enabled_for_next_run(
      made->cloneHandle(), 2, &status);
  ASSERT_EQ(status.code, ORVANE_CALL_UNEXPECTED_ERROR);
  EXPECT_NE(liftString(status.error_buf).find("'enabled'"), std::string::npos);

  // A choice of case index 4: four bytes, big-endian.
  const std::vector<std::uint8_t> bad_choice = {0, 0, 0, 4};
  // Reset so that the second call does not start with the code and buffer of the first.
  status = {0, {0, 0, nullptr}};
  orvane_client_core_fn_method_orvaneprofile_resolve_selection_migration(
      opened->cloneHandle(), lowerString(base), lowerString("id"), copyToCoreBuffer(bad_choice),
      &status);
  ASSERT_EQ(status.code, ORVANE_CALL_UNEXPECTED_ERROR);
  const std::string text = liftString(status.error_buf);
  EXPECT_NE(text.find("'choice'"), std::string::npos);
  EXPECT_NE(text.find("Invalid SelectionMigrationChoice enum value: 4"), std::string::npos) << text;
  EXPECT_EQ(orvane_client_core_fn_func_scripted_live_objects(), live);
}

TEST_F(CoreClient, ConstructionWaitsForTheNamespaceLockOfAnotherProcess) {
  auto flock_program = support::find_program("flock");
  if (!flock_program) GTEST_SKIP() << "flock(1) is not installed";
  client();  // creates the namespace and its lock file
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const std::string lock_file = base + ".lock";
  // flock holds the lock while `cat` waits for the gate to close.
  auto holder = support::Child::spawn({"flock", "-x", lock_file, "cat"}, [&] {
    dup2(gate[0], 0);
    close(gate[1]);
    return true;
  });
  close(gate[0]);
  // Waits until the child really has the lock, since construction could otherwise slip in first.
  // If the try for the lock succeeds, closing the descriptor gives it up again at once.
  ASSERT_TRUE(eventually([&] {
    int fd = ::open(lock_file.c_str(), O_RDWR);
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
  }));
  // Construction blocks on the lock, so it runs on another thread while this one holds the gate.
  auto built = std::async(std::launch::async, [&] { return client(); });
  // Still unfinished after 200 ms, which is the sign that it is waiting.
  EXPECT_EQ(built.wait_for(200ms), std::future_status::timeout);
  // Closing the last write end ends the input of `cat`. It exits, the lock is released with it,
  // and construction can go on.
  close(gate[1]);
  EXPECT_EQ(built.wait_for(kDeadline), std::future_status::ready);
  EXPECT_NE(built.get(), nullptr);
}

TEST_F(CoreClient, LogLevels) {
  auto made = client();
  // Spaces around the name and its case do not matter, as " DEBUG " and "Info" show.
  for (const char* level : {"trace", " DEBUG ", "Info", "warn", "error", "off", "info"}) {
    EXPECT_NO_THROW(made->setLogLevel(level)) << level;
  }
  // Only a single plain level is accepted, so a filter with a per-target part is refused just like
  // an empty or unknown name.
  for (const char* level : {"", "verbose", "info,turn=warn"}) {
    EXPECT_EQ(caught([&] { made->setLogLevel(level); }).message(),
              "log level must be trace, debug, info, warn, error, or off");
  }
}

TEST_F(CoreClient, TenantStoreForwards) {
  // The root directory is new, so there is no current tenant and the list is empty. Opening the
  // profile of an unknown tenant fails as NotEnrolled instead of creating one.
  auto store = TenantStore::open((dir / "tenants-root").string(), base);
  EXPECT_FALSE(store->currentTenant().has_value());
  EXPECT_TRUE(store->listEnrolledTenants().empty());
  EXPECT_EQ(caught([&] { store->openTenantProfile("acct-1"); }).kind(), Case::NotEnrolled);
}

}  // namespace
}  // namespace orvane::core_api
