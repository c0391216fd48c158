// The credential store's operations over the item files and the app-group container, each
// iteration timed beside the bare work it is built from, in the same iteration:
//   save    beside one durable files::write_atomic of 300 bytes   (budget: within 3x)
//   logout  beside the same write                                  (budget: within 5x)
//   read    beside a bare lock, read of a 300-byte file and unlock (budget: within 5x)
// and save again while a second process saves in a loop on the same store.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/sso/sso_credential_store.h"
#include "host/storage/app_groups.h"
#include "host/storage/keychain.h"
#include "lib/files/files.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGroup = "group.bench.orvane";
constexpr std::string_view kService = "bench.orvane.sso-resume";
constexpr std::string_view kAccess = "TEAM.bench.orvane";

// A view, not a copy: the text must outlive the span. Callers pass kCredential, which lives for
// the whole program.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A private device: its roots in a fresh folder, removed at the end.
struct Device {
  // Declared before containers because members are initialised in declaration order and containers
  // is built from paths under dir.
  fs::path dir;
  host::storage::AppGroupContainers containers;
  Device() : dir(makeDir()), containers(host::HostRoots{dir / "run", dir / "state"}, ::getuid()) {
    (void)containers.provision(kGroup);
  }
  ~Device() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static fs::path makeDir() {
    std::string path = (fs::temp_directory_path() / "orvane-sso-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so path holds the real folder name
    // once the call succeeds.
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    return path;
  }
  // Each call builds a new store with its own keychain object over the same folders. Two stores
  // from one Device therefore meet only through the files, which is what lets the contended run
  // work across processes.
  std::shared_ptr<app::SsoCredentialStore> store() {
    auto keychain = std::make_shared<host::storage::FileKeychain>(
        host::HostRoots{dir / "run", dir / "state"}, ::getuid());
    auto exclusion = std::make_shared<app::SsoBackupExclusion>();
    auto coordination = std::make_shared<app::AppGroupSsoCredentialCoordination>(
        containers, std::string(kGroup), kService, exclusion);
    // Copied so that the closure holds its own containers and does not depend on this Device
    // through a captured this.
    auto containersCopy = containers;
    auto made = app::SsoCredentialStore::make(
        kAccess, kService, std::make_shared<app::SecuritySsoCredentialKeychain>(keychain),
        coordination,
        [containersCopy, exclusion] {
          return app::loadOrCreateInstallationID(containersCopy, kGroup, *exclusion);
        },
        [](app::SsoAuditEvent) {});
    if (!made) std::abort();
    return *made;
  }
};

// 300 bytes, also written by bareWrite, so both sides of each ratio carry the same payload.
const std::string kCredential(300, 'c');

struct Samples {
  std::vector<std::int64_t> op, bare;
  template <typename F>
  static std::int64_t time(F&& f) {
    auto t0 = Clock::now();
    f();
    return (Clock::now() - t0).count();
  }
  void report(benchmark::State& state) {
    // Sorts a copy and picks element size * permille / 1000, capped at the last. For 300 samples
    // that is 150 for p50 and 297 for p99; for 2,000 it is 1,000 and 1,980.
    auto at = [](std::vector<std::int64_t> v, std::size_t permille) {
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, v.size() * permille / 1000)] / 1000.0;
    };
    state.counters["p50_us"] = at(op, 500);
    state.counters["p99_us"] = at(op, 990);
    state.counters["bare_p50_us"] = at(bare, 500);
    state.counters["bare_p99_us"] = at(bare, 990);
    // Divides one percentile by the other. It is not the percentile of the per-iteration ratios,
    // so a slow operation and a slow bare write need not come from the same iteration.
    state.counters["x_p50"] = at(op, 500) / at(bare, 500);
    state.counters["x_p99"] = at(op, 990) / at(bare, 990);
  }
};

void bareWrite(const fs::path& target) {
  if (!files::write_atomic(target, kCredential)) std::abort();
}

// Opens and closes the lock file on every call, so that cost is part of the baseline too. O_CREAT
// makes the file on first use, and LOCK_EX blocks until any other holder lets go.
void bareLockedRead(const fs::path& lock, const fs::path& file) {
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::abort();
  auto content = files::read_capped(file, 4096);
  // Keeps the compiler from discarding a read whose result is not used.
  benchmark::DoNotOptimize(content);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

// Saving needs a reservation, so the two calls go together. Any failure aborts, because a
// benchmark running without a stored credential would measure something else.
app::SsoCredentialStore::Snapshot signIn(app::SsoCredentialStore& store) {
  auto reservation = store.reserveInteractiveAuthorization();
  if (!reservation) std::abort();
  auto saved = store.save(bytes(kCredential), *reservation, "user@example.com");
  if (!saved) std::abort();
  return *saved;
}

void BM_Save(benchmark::State& state) {
  Device device;
  auto store = device.store();
  Samples s;
  for (auto _ : state) {
    // Taken outside the timed closure, so the sample covers save alone. Every iteration reserves
    // afresh.
    auto reservation = *store->reserveInteractiveAuthorization();
    s.op.push_back(Samples::time([&] {
      if (!store->save(bytes(kCredential), reservation, "user@example.com")) std::abort();
    }));
    s.bare.push_back(Samples::time([&] { bareWrite(device.dir / "bare"); }));
  }
  s.report(state);
}

void BM_Logout(benchmark::State& state) {
  Device device;
  auto store = device.store();
  Samples s;
  for (auto _ : state) {
    // Untimed: each logout needs a signed-in store, and the previous iteration has just logged it
    // out.
    signIn(*store);
    std::optional<app::SsoCredentialStore::LogoutResult> result;
    s.op.push_back(Samples::time([&] {
      auto r = store->logout();
      if (!r) std::abort();
      result = *r;
    }));
    // Consumes the claim handed out by this logout before the next sign-in. It stays outside the
    // timing, which is why the result is carried out of the closure.
    if (!store->consumeCoreClear(result->coreClearClaim)) std::abort();
    s.bare.push_back(Samples::time([&] { bareWrite(device.dir / "bare"); }));
  }
  s.report(state);
}

void BM_Read(benchmark::State& state) {
  Device device;
  auto store = device.store();
  // One sign-in serves every iteration, as reading leaves the credential in place; the closure
  // aborts if a read comes back empty.
  signIn(*store);
  bareWrite(device.dir / "bare");
  Samples s;
  for (auto _ : state) {
    s.op.push_back(Samples::time([&] {
      auto r = store->read();
      if (!r || !*r) std::abort();
    }));
    s.bare.push_back(
        Samples::time([&] { bareLockedRead(device.dir / "bare.lock", device.dir / "bare"); }));
  }
  s.report(state);
}

// A second process saves in a loop on the same device while this one saves.
void BM_SaveContended(benchmark::State& state) {
  Device device;
  auto store = device.store();
  signIn(*store);
  // The child gets a copy of the parent's memory, with device naming the same folder. It loops
  // without returning, so it never runs the Device destructor and cannot remove the folder under
  // the parent.
  pid_t other = ::fork();
  if (other == 0) {
    auto own = device.store();
    for (;;) {
      auto reservation = own->reserveInteractiveAuthorization();
      if (reservation) (void)own->save(bytes(kCredential), *reservation, "other@example.com");
    }
  }
  Samples s;
  int superseded = 0;
  for (auto _ : state) {
    // The other process may supersede the reservation between the two calls.
    auto reservation = store->reserveInteractiveAuthorization();
    bool saved = false;
    s.op.push_back(Samples::time([&] {
      // Without a reservation the && skips save. The iteration still adds a sample to op, so the
      // percentiles include attempts that did not save; the superseded counter shows how many.
      saved = reservation && store->save(bytes(kCredential), *reservation, "user@example.com");
    }));
    if (!saved) ++superseded;
    s.bare.push_back(Samples::time([&] { bareWrite(device.dir / "bare"); }));
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // Reached after the child has been killed and reaped, so nothing is still writing to the folder
  // when Device removes it on return.
  s.report(state);
  state.counters["superseded"] = superseded;
}

}  // namespace

// Wall time is reported because CPU time would leave out the time spent blocked on the disk or on
// a lock.
BENCHMARK(BM_Save)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Logout)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveContended)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
