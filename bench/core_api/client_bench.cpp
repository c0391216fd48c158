// The core client end to end through the flat interface, over a library build whose clients run
// scripted sessions. Each figure is printed beside a baseline measured in the same run.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/shared/client_flat.h"
#include "platform/core_api/core_call.h"
#include "platform/core_api/orvane_client.h"
#include "tests/support/scripted_session/scripted_flat.h"

namespace {

using namespace orvane::core_api;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Stats {
  double p50 = 0, p99 = 0;
};

// Needs at least one sample. For 200 samples p99 is the sorted value at index 198, for 500 the one
// at 495.
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Times the whole call of body, including the destruction of its locals. The sample is stored
// after the clock has been read, in space reserved up front, so bookkeeping stays out of the
// figures.
template <typename F>
Stats measure(int rounds, F&& body) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    body();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return stats(std::move(us));
}

void report(const char* name, Stats value, Stats baseline, const char* baseline_name) {
  std::printf(
      "%-44s p50 %9.1f us  p99 %9.1f us   | %-28s p50 %9.1f us  p99 %9.1f us  (p99 ratio %.1f)\n",
      name, value.p50, value.p99, baseline_name, baseline.p50, baseline.p99,
      baseline.p99 > 0 ? value.p99 / baseline.p99 : 0.0);
}

// Accepts everything and ignores all updates, so host work adds next to nothing to the timings.
// The tunnel number is a constant with no open descriptor behind it.
class QuietPlatform final : public Platform {
 public:
  bool protectSocket(std::int32_t) override { return true; }
  std::int32_t configureTunnel(const TunnelConfig&) override { return 3; }
  void onStateChange(SessionState) override {}
  void onPeersUpdate(const std::vector<PeerInfo>&) override {}
  void onNetworksUpdate(const std::vector<NetworkInfo>&) override {}
};

// Turns the callback of a polled future into a blocking wait. The Wake's address travels through
// the flat interface as an integer, so the object must stay alive until the callback can no longer
// fire.
struct Wake {
  std::mutex lock;
  std::condition_variable cv;
  bool woken = false, ready = false;
  static void fire(std::uint64_t data, std::int8_t result) {
    auto* self = reinterpret_cast<Wake*>(data);
    std::lock_guard guard(self->lock);
    self->woken = true;
    self->ready = result == ORVANE_FUTURE_READY;
    // Notifies with the lock held: the waiter cannot leave its wait, and perhaps destroy this
    // object, until the guard lets go.
    self->cv.notify_all();
  }
  void poll_until_ready(CoreFuture future) {
    for (;;) {
      {
        // The flags are cleared before the poll, since clearing them afterwards could wipe out a
        // callback that had already fired. The guard ends before the poll because fire takes the
        // same lock and would deadlock if called on this thread.
        std::lock_guard guard(lock);
        woken = ready = false;
      }
      orvane_client_core_future_poll_void(future, &Wake::fire,
                                          reinterpret_cast<std::uint64_t>(this));
      std::unique_lock guard(lock);
      cv.wait(guard, [&] { return woken; });
      // A wake-up without ORVANE_FUTURE_READY means only that the future should be polled again,
      // so the loop goes round.
      if (ready) return;
    }
  }
};

// Follows the order a future needs: poll until ready, complete, then free. An error is not
// reported, but its buffer belongs to the caller and is released here.
void complete(CoreFuture future) {
  Wake wake;
  wake.poll_until_ready(future);
  CallStatus status{0, {0, 0, nullptr}};
  orvane_client_core_future_complete_void(future, &status);
  orvane_client_core_future_free_void(future);
  if (status.code != 0) freeCoreBuffer(status.error_buf);
}

}  // namespace

int main() {
  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path dir =
      fs::temp_directory_path() / ("orvane-client-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "state");
  const fs::path config = dir / "orvane.cfg";
  { std::ofstream(config) << "{}"; }
  {
    auto prefs = OrvanePreferences::open(config.string());
    prefs->setManagementUrl("https://mgmt.orvane.example:443");
    // The commit has to come before the profile is opened below, so that the profile finds the
    // management address in the file.
    prefs->commit();
  }
  const std::string base = (dir / "state" / "orvane").string();
  auto platform = std::make_shared<QuietPlatform>();
  auto profile = OrvaneProfile::open(config.string());
  auto client = OrvaneClient::fromProfile(*profile, "0.0.0.0:0", base, {"198.18.0.53"}, platform);
  // The newest session is the last one counted, so this must be read right after the client is
  // made. The clients built later for the construction figure don't affect the number kept here.
  const std::uint64_t session = orvane_client_core_fn_func_scripted_session_count() - 1;

  // Status poll with 1,000 peers (every field set) and 1,000 networks.
  orvane_client_core_fn_func_scripted_report_peers(session, 1000);
  orvane_client_core_fn_func_scripted_report_networks(session, 1000);
  // Serialised once just to learn the size, so the memcpy baseline moves as many bytes as one
  // poll's peers and networks. Both buffers are freed by hand once the size is known.
  const CoreBuffer peers_bytes = lowerValue(client->peers());
  const CoreBuffer networks_bytes = lowerValue(client->networks());
  const std::size_t bytes = bufferBytes(peers_bytes).size() + bufferBytes(networks_bytes).size();
  std::vector<std::uint8_t> source(bytes, 7), target(bytes);
  freeCoreBuffer(peers_bytes);
  freeCoreBuffer(networks_bytes);
  const Stats copy = measure(500, [&] {
    std::memcpy(target.data(), source.data(), bytes);
    // Tells the compiler that the copied memory is read, otherwise it could drop the memcpy and
    // time nothing.
    asm volatile("" : : "r"(target.data()) : "memory");
  });
  // The three results die at the end of the lambda, so the cost of releasing them counts as part
  // of a poll.
  const Stats poll = measure(500, [&] {
    auto p = client->peers();
    auto n = client->networks();
    auto d = client->getDiagnostics();
  });
  std::printf("status poll moves %zu bytes of peers and networks\n", bytes);
  report("peers+networks+diagnostics (1k each)", poll, copy, "memcpy of the same bytes");

  // Again while the engine swaps a new peer list every 10 ms.
  std::atomic<bool> running{true};
  std::vector<double> hook_us;
  std::thread swapper([&] {
    while (running.load()) {
      const auto start = Clock::now();
      orvane_client_core_fn_func_scripted_report_peers(session, 1000);
      hook_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const Stats contended = measure(500, [&] {
    auto p = client->peers();
    auto n = client->networks();
    auto d = client->getDiagnostics();
  });
  running = false;
  // After the join no one else touches hook_us, which makes it fit to read below.
  swapper.join();
  report("  ... while peers swap every 10 ms", contended, copy, "memcpy of the same bytes");
  const Stats hook = stats(hook_us);
  std::printf(
      "  peers report (convert 1k outside the lock, swap under it, host call): p50 %.1f us  p99 "
      "%.1f us\n",
      hook.p50, hook.p99);

  // Admission: construction beside its bare file work.
  const std::string lock_file = base + ".lock";
  const Stats bare_files = measure(200, [&] {
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Opened without O_CREAT, so this relies on the lock file being there already, next to the
    // state base path.
    const int fd = ::open(lock_file.c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
  // The new client is destroyed inside the lambda, so each sample holds construction and teardown
  // together.
  const Stats construct = measure(200, [&] {
    auto made = OrvaneClient::fromProfile(*profile, "0.0.0.0:0", base, {"198.18.0.53"}, platform);
  });
  report("fromProfile", construct, bare_files, "config read + namespace flock");

  // Run admission: first poll to session started, beside an empty asynchronous round trip.
  const Stats empty =
      measure(200, [&] { complete(orvane_client_core_fn_func_scripted_empty_async()); });
  std::vector<double> admit_us;
  for (int i = 0; i < 200; ++i) {
    // The count is taken before the run is created, so any later change in it marks the start of
    // this run.
    const auto before = orvane_client_core_fn_func_scripted_runs_started(session);
    const CoreFuture future =
        orvane_client_core_fn_method_orvaneclient_run_without_login(client->cloneHandle());
    // Stays in scope until complete(future) has returned, because its address was given to the
    // first poll.
    Wake wake;
    const auto start = Clock::now();
    // The clock covers this first poll and the wait for the session to start. Creating the future
    // was done before it. The wait yields instead of sleeping, since a sleep would round the short
    // times up.
    orvane_client_core_future_poll_void(future, &Wake::fire,
                                        reinterpret_cast<std::uint64_t>(&wake));
    while (orvane_client_core_fn_func_scripted_runs_started(session) == before)
      std::this_thread::yield();
    admit_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // The stop lets the run end, so complete can return, and the next iteration begins with no run
    // active.
    client->stop();
    complete(future);
  }
  report("run admission (first poll to session start)", stats(admit_us), empty,
         "empty async round trip");

  // A 1 ms runtime timer while 64 host threads wait in route selection.
  std::vector<double> idle_late;
  // The idle samples are taken before the run and the waiting threads exist, in the same process
  // as the busy ones.
  for (int i = 0; i < 200; ++i)
    idle_late.push_back(orvane_client_core_fn_func_scripted_timer_lateness_us());
  const CoreFuture run =
      orvane_client_core_fn_method_orvaneclient_run_without_login(client->cloneHandle());
  // Must outlive the run, which is completed only near the end of main.
  Wake run_wake;
  orvane_client_core_future_poll_void(run, &Wake::fire, reinterpret_cast<std::uint64_t>(&run_wake));
  while (orvane_client_core_fn_func_scripted_claimed(session) == 0) std::this_thread::yield();
  // Switched on before the threads start, so their selections stay pending instead of finishing at
  // once.
  orvane_client_core_fn_func_scripted_hold_selections(session, 1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 64; ++i) {
    waiters.emplace_back([&] {
      // An exception that leaves a thread's function ends the process. How the selection turns out
      // doesn't matter here, only that the thread was waiting.
      try {
        client->selectAllNetworks();
      } catch (...) {
      }
    });
  }
  // Gives the 64 threads time to start and get into their calls before the busy samples begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> busy_late;
  for (int i = 0; i < 200; ++i)
    busy_late.push_back(orvane_client_core_fn_func_scripted_timer_lateness_us());
  // The hold is lifted before the joins, which would otherwise wait for threads still stuck in
  // selection.
  orvane_client_core_fn_func_scripted_hold_selections(session, 0);
  for (auto& t : waiters) t.join();
  client->stop();
  complete(run);
  report("1 ms timer lateness, 64 threads in selection", stats(busy_late), stats(idle_late),
         "same timer, nothing waiting");

  // The client and profile go first, so their files are not deleted underneath them.
  client.reset();
  profile.reset();
  fs::remove_all(dir);
  return 0;
}
