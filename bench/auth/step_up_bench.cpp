// The step-up's own costs, each beside a baseline measured in the same run:
//  - list_second_factors over a held sign-in against the fake management service, beside the
//    bare ListSecondFactors exchange (own connection, server key, sealed request, reply opened):
//    the difference is the call's local share (slot, hold view, lease, classification);
//  - pending_second_factor, which hosts poll, beside sso_session_remaining_seconds (the same
//    session lock and clock reads).
// Prints p50 and p99 in microseconds.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/auth/bench_fixture.h"
#include "core/auth/auth_client.h"
#include "core/auth/register_flow.h"
#include "core/auth/step_up.h"
#include "core/runtime/core_runtime.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace pb = orvane::control::v1;
using namespace orvane;
using namespace orvane::auth_bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves as both tokens of the held sign-in and as the bare exchange's credential, so the two
// sides work with the same value.
const char* kToken = "eyJhbGciOiJub25lIn0.bench.sig";

// Brings the client to the point where a sign-in is held and a second factor is pending, without
// running a sign-in. It writes the session's state under its lock, then registers the refusal
// against the generation it read there.
void hold(auth::AuthClient& client) {
  auth::Generation g;
  {
    // The inner block releases the lock before the refusal is registered, since that call is
    // handed the session itself.
    auto guard = client.session()->lock();
    auto& state = *guard;
    // One reading supplies both clocks, so the wall and monotonic deadlines describe the same
    // moment, two hours ahead and far beyond the run.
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
    // Read last and still under the lock, so it belongs to the state just written and no other
    // change can slip in between.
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
  mgmt.on("ListSecondFactors", [](mgmt_test::Exchange& e) {
    pb::ListSecondFactorsResponse reply;
    reply.add_factors(pb::SECOND_FACTOR_METHOD_TOTP);
    reply.add_allowed_methods(pb::SECOND_FACTOR_METHOD_SECURITY_KEY);
    e.reply(reply);
    return grpc::Status::OK;
  });
  auto client = auth_bench::facade_over(mgmt, dir.path());
  // Must precede the loops below, which end the program unless the listing comes back as Listed
  // and a second factor is pending.
  hold(*client);
  auto context = client->operation_context().value();

  constexpr int kRounds = 300;
  std::vector<double> bare, facade;
  // Both variants run in each round, so a slow spell of the machine weighs on the baseline as well
  // as on the facade.
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    // Connects anew each time from the one shared context, so the connection's cost is part of
    // each baseline sample.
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
    // A call can succeed with another outcome than a list; accepting that would time a different
    // path.
    if (!listed || !std::holds_alternative<step_up::SecondFactorListOutcome::Listed>(listed->value))
      return 1;
    facade.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const Stats b = stats(bare), f = stats(facade);
  report("bare ListSecondFactors exchange (baseline)", b, 2);
  report("list_second_factors over the hold", f, 2);
  // Subtracts percentile from percentile, not round from round: medians of 900 and 850 µs give a
  // share of 50 µs.
  std::printf("%-52s p50 %9.2f us   p99 %9.2f us\n", "step-up's local share", f.p50 - b.p50,
              f.p99 - b.p99);

  constexpr int kPolls = 100'000;
  // One call is too short to time against the cost of reading the clock, so a sample is the mean
  // of 100 calls. That leaves 1,000 samples, and p99 describes batches, not single calls.
  constexpr int kBatch = 100;
  std::vector<double> base, poll;
  for (int i = 0; i < kPolls / kBatch; ++i) {
    auto start = Clock::now();
    for (int j = 0; j < kBatch; ++j) {
      auto left = client->sso_session_remaining_seconds();
      // An empty instruction that takes the result's address and claims to touch memory, so the
      // optimiser can't discard the result as unused.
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
  report("sso_session_remaining_seconds (baseline)", stats(base), 2);
  report("pending_second_factor", stats(poll), 2);
  return 0;
}
