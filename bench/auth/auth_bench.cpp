// The authentication facade's costs, each beside a baseline measured in the same run:
//  - listMyTenants with 256 rows against the fake management service, beside the bare
//    ListTenants exchange (own connection, server key, sealed request, reply opened): the
//    facade's share is the difference of the two;
//  - the lateness of a 1 ms timer on the core runtime while a listing waits 2 s for the tenant
//    store's lock held by flock(1), beside the same timer with nothing else running: no task of
//    the facade may block a runtime worker.
// Prints p50 and p99 in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/auth/bench_fixture.h"
#include "core/auth/auth_client.h"
#include "core/auth/register_flow.h"
#include "core/grpc_transport/trust_anchors.h"
#include "core/runtime/core_runtime.h"
#include "core/store/tenant_store.h"
#include "tests/support/child_process.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace pb = orvane::control::v1;
using namespace orvane;
using namespace orvane::auth_bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The 1 ms timer's lateness on the core runtime, sampled for `duration`.
std::vector<double> timer_lateness(std::chrono::milliseconds duration) {
  auto loop = [duration]() -> asio::awaitable<std::vector<double>> {
    std::vector<double> late;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
      const auto due = Clock::now() + 1ms;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
    }
    co_return late;
  };
  return run(loop());
}

}  // namespace

int main() {
  mgmt_test::FakeManagement mgmt;
  support::TempDir dir("orvane-auth-bench");
  pb::ListMyTenantsResponse rows;
  for (int i = 0; i < 256; ++i) {
    auto* t = rows.add_tenants();
    t->set_tenant_id("acct-" + std::to_string(i));
    t->set_name("organisation-" + std::to_string(i) + ".example.com");
  }
  rows.set_user_principal_id("user-1");
  mgmt.on("ListTenants", [rows](mgmt_test::Exchange& e) {
    e.reply(rows);
    return grpc::Status::OK;
  });

  auto client = auth_bench::facade_over(mgmt, dir.path());
  auth::SsoCredential credential;
  credential.issued_at = Clock::now();
  credential.token.assign("eyJhbGciOiJub25lIn0.bench.sig");
  credential.expires_in = 86400;
  auth::install_sso_credential_if_current(*client->session(), 0, credential,
                                          {auth::SsoPath::Kind::Picker, auth::SsoFlow::Pkce})
      .value();
  auto store = store::TenantStore::open((dir / "store").string(), (dir / "state").string()).value();
  auto context = client->operation_context().value();

  constexpr int kRounds = 200;
  std::vector<double> facade, bare;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    auto bare_exchange = [&]() -> asio::awaitable<bool> {
      auto connected = co_await context.connect();
      if (!connected) co_return false;
      const auto& key = connected->private_key();
      auto seal = [&](const encryption::PublicKey& server) {
        return mgmt_client::login::encrypt_list_my_tenants_request(
            server, key, secret::String("eyJhbGciOiJub25lIn0.bench.sig"));
      };
      auto listed = co_await connected->list_my_tenants_with(seal);
      co_return listed.has_value();
    };
    if (!run(bare_exchange())) return 1;
    bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    auto listed = run(client->list_my_tenants(store));
    if (!listed || listed->tenants.size() != 256) return 1;
    facade.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const Stats b = stats(bare), f = stats(facade);
  report("bare ListTenants exchange, 256 rows (baseline)", b);
  report("listMyTenants, 256 rows", f);
  std::printf("%-52s p50 %9.1f us   p99 %9.1f us\n", "facade's share", f.p50 - b.p50, f.p99 - b.p99);

  // Timer lateness, alone and beside a listing held 2 s on the store lock.
  report("1 ms runtime timer lateness, idle (baseline)", stats(timer_lateness(2s)));
  const auto lock_file = (store->canonical_root() / ".tenant-store.lock").string();
  auto holder = support::Child::spawn({"/usr/bin/flock", "-x", lock_file, "sleep", "2"});
  std::this_thread::sleep_for(100ms);
  auto listing = asio::co_spawn(asio::make_strand(runtime::core_runtime()),
                                client->list_my_tenants(store),
                                asio::use_future);
  const auto late = timer_lateness(2s);
  const auto waited_start = Clock::now();
  auto outcome = listing.get();
  (void)waited_start;
  holder.wait();
  report("1 ms runtime timer lateness, listing on held lock", stats(late));
  std::printf("listing beside the held lock: %s\n", outcome ? "listed" : "failed");
  return 0;
}
