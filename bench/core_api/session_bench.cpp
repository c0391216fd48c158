// Run start to Connected through the core client (platform classes, flat functions, facade,
// session runner, real data plane) beside the session runner's own run to Connected on the same
// fakes, timed in the same run. Also the client's construction from the profile. Prints p50 and
// p95 of 20 runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/encryption/keys.h"
#include "core/grpc_transport/trust_anchors.h"
#include "core/virarov/session/session.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "platform/core_api/orvane_client.h"
#include "tests/platform/core_api/fake_host.h"
#include "tests/platform/core_api/host_task.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/platform/fake_platform.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/session/session_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace orvane;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
namespace vs = orvane::virarov::session;
namespace session_fakes = ::support::session_fakes;
constexpr int kRuns = 20;

}  // namespace

int main() {
  // Both fakes are declared before the runtime and the sessions, so they are destroyed after them
  // and no run loses its server midway.
  mgmt_test::FakeManagement mgmt;
  rendezvous_test::FakeRendezvous rendezvous;
  // The login reply has to carry the port the rendezvous fake really got, so that fake must exist
  // first.
  session_fakes::answer_logins(
      mgmt, session_fakes::login_reply("127.0.0.1:" + std::to_string(rendezvous.port()), ""));
  // Both paths trust the fakes the same way: the process-wide extra roots.
  grpc_transport::set_extra_trust_anchors(mgmt.ca_pem() + rendezvous.ca_pem());
  // Only the session runner's half of each round is spawned on this runtime.
  async::Runtime runtime("session-bench", 2);
  const std::string mgmt_url = "https://127.0.0.1:" + std::to_string(mgmt.port());

  ::support::TempDir dir{"orvane-core-session-bench"};
  const auto config = dir / "orvane.cfg";
  std::ofstream(config) << "{}";
  {
    auto prefs = core_api::OrvanePreferences::open(config.string());
    prefs->setManagementUrl(mgmt_url);
    // Committed before any profile is opened, since each round reads the management address from
    // this file.
    prefs->commit();
  }
  const std::string base = (dir / "state" / "orvane").string();

  session_fakes::Percentiles runner, facade, construction;
  // Each round times one run of each kind in turn, so a slow spell of the machine hits both
  // figures and not just one.
  for (int i = 0; i < kRuns; ++i) {
    // The session runner alone, on the real data plane.
    {
      // One script is queued for each run, before it starts: it sends a bare map and then hangs,
      // which leaves the stream open instead of ending it under the session.
      mgmt.add_subscribe({mgmt_test::SendUpdate{session_fakes::bare_map(1)}, mgmt_test::Hang{}});
      // A new platform for each run, so a Connected state left by the run before cannot be taken
      // for this one's.
      auto platform = std::make_shared<::support::FakePlatform>();
      vs::ConnectedSessionConfig session_config;
      session_config.management_url = mgmt_url;
      session_config.private_key = secret::Array<32>(encryption::PrivateKey::generate().bytes());
      // Port 0 lets the system choose a free port, so a socket left from the previous round cannot
      // clash with this one.
      session_config.udp_bind = *vs::SocketAddr::parse("127.0.0.1:0");
      auto session =
          vs::Session::new_with_platform_cache(std::move(session_config), {}, platform, {});
      // The clock starts once the session is built, so this figure covers spawning and running but
      // not construction.
      const auto start = Clock::now();
      auto task = async::spawn(runtime.executor(), std::move(*vs::Session::run_owned(session)));
      // A run that does not connect within 30 s adds no sample. The n column then shows fewer than
      // 20, and the percentiles cover only the runs that did connect.
      if (auto took = session_fakes::ms_until_connected(*platform, start, 30s)) runner.ms.push_back(*took);
      // The stop makes the task finish, and the join below waits for that, so the two kinds of run
      // never overlap.
      session->control().stop();
      (void)task.join_blocking();
    }
    // The same through the core client, from the host's call.
    {
      mgmt.add_subscribe({mgmt_test::SendUpdate{session_fakes::bare_map(1)}, mgmt_test::Hang{}});
      auto platform = std::make_shared<::support::FakePlatform>();
      auto host = std::make_shared<core_api::FakeHost>(platform);
      // This span covers opening the profile and building the client, and ends before the run is
      // started, so it is kept apart from the time to Connected.
      const auto built = Clock::now();
      auto profile = core_api::OrvaneProfile::open(config.string());
      auto client =
          core_api::OrvaneClient::fromProfile(*profile, "127.0.0.1:0", base, {"127.0.0.1"}, host);
      construction.ms.push_back(Ms(Clock::now() - built).count());
      // Taken before the call is made, so everything the host would wait for is included. The wait
      // for Connected below works as it does for the runner.
      const auto start = Clock::now();
      core_api::host_task::AwaitedCall run([client]() { return client->runWithoutLogin(); },
                                           60s);
      if (auto took = session_fakes::ms_until_connected(*platform, start, 30s)) facade.ms.push_back(*took);
      client->stop();
      // result() rethrows what the run failed with. Catching it here prints the reason and lets
      // the remaining rounds go on.
      try {
        run.result();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "run failed: %s\n", error.what());
      }
    }
  }
  std::printf("%-52s %8s %8s %4s\n", "case (20 runs each, real data plane)", "p50 ms", "p95 ms",
              "n");
  std::printf("%-52s %8.2f %8.2f %4zu\n", "baseline: session runner, run start to Connected",
              runner.at(0.5), runner.at(0.95), runner.ms.size());
  std::printf("%-52s %8.2f %8.2f %4zu\n", "core client: runWithoutLogin to Connected",
              facade.at(0.5), facade.at(0.95), facade.ms.size());
  std::printf("%-52s %8.2f %8.2f %4zu\n", "core client: fromProfile", construction.at(0.5),
              construction.at(0.95), construction.ms.size());
  // The difference needs a median from both sides, so it is left out if either has no samples.
  if (!runner.ms.empty() && !facade.ms.empty()) {
    // The sign is always printed: medians of 12.0 and 11.5 ms show as +0.50, and a minus means the
    // core client was the faster one.
    std::printf("facade overhead at p50: %+.2f ms\n", facade.at(0.5) - runner.at(0.5));
  }
  return 0;
}
