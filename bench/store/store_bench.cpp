// The tenant store's hot operations beside what they are built from, measured in one run: a bare
// atomic write of a pointer-sized file (baseline of switch_tenant and FileSelectionStore::save)
// and a plain read of the 100 profiles (baseline of list_enrolled_tenants).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mgmt_client/config/exact_file.h"
#include "core/mgmt_client/config/opaque_config.h"
#include "core/profile/endpoint.h"
#include "core/store/selection_store.h"
#include "core/store/state_namespace.h"
#include "core/store/tenant_store.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using store::TenantStore;

struct Population {
  support::TempDir dir{"orvane-store-bench"};
  std::shared_ptr<TenantStore> tenants;
  std::vector<std::string> ids;

  explicit Population(int count) {
    tenants = TenantStore::open((dir / "base").string(), (dir / "state" / "S").string()).value();
    const auto url = profile::url_object_value("https://mgmt.example:443").value();
    nlohmann::ordered_json names = nlohmann::ordered_json::object();
    for (int i = 0; i < count; ++i) {
      const std::string id = "tenant-" + std::to_string(i);
      ids.push_back(id);
      (void)tenants->commit_profile_locked(tenants->profile_path(id), id, "Tenant " + id,
                                           "a2V5", url, std::string("owner"));
      names[id] = "Tenant " + id;
      // Each tenant also has its canonical, migration and archive files beside the state base.
      const auto scope = profile::SelectionScope::make(tenants->state_namespace(),
                                                       "mgmt.example:443", id);
      const fs::path canonical = store::state_namespace::canonical_path(scope);
      (void)store::selection_store::write_state_file_atomically(canonical, "{}");
      (void)store::selection_store::write_state_file_atomically(
          store::state_namespace::record_path(scope),
          R"({"version":1,"phase":"committed","inspection_id":"i","source":null,"archives":[]})");
      (void)store::selection_store::write_state_file_atomically(
          canonical.string() + ".invalid-0123456789abcdef", "x");
    }
    (void)mgmt_client::config::write_bytes_atomically(tenants->canonical_root() / "known_tenants",
                                                      names.dump(2));
  }
};

void BM_BareAtomicWrite(benchmark::State& state) {
  support::TempDir dir{"orvane-store-bench"};
  const fs::path target = dir / "pointer";
  const std::string bytes = "{\n  \"account_id\": \"tenant-1\"\n}";
  for (auto _ : state) {
    if (!mgmt_client::config::write_bytes_atomically(target, bytes)) state.SkipWithError("write");
  }
}
BENCHMARK(BM_BareAtomicWrite)->Unit(benchmark::kMicrosecond);

void BM_SwitchTenant(benchmark::State& state) {
  Population population(static_cast<int>(state.range(0)));
  const std::string target = population.ids.back();
  for (auto _ : state) {
    // Another account is active before every switch, so each one commits the pointer.
    state.PauseTiming();
    (void)population.tenants->write_active_pointer(std::string("elsewhere"));
    state.ResumeTiming();
    if (!population.tenants->switch_tenant(target)) state.SkipWithError("switch");
  }
}
BENCHMARK(BM_SwitchTenant)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_BareReadProfiles(benchmark::State& state) {
  Population population(100);
  std::vector<fs::path> paths;
  for (const auto& id : population.ids) paths.push_back(population.tenants->profile_path(id));
  for (auto _ : state) {
    for (const auto& path : paths) {
      auto read = mgmt_client::config::OpaqueConfig::read_file(path);
      benchmark::DoNotOptimize(read);
    }
  }
}
BENCHMARK(BM_BareReadProfiles)->Unit(benchmark::kMicrosecond);

void BM_ListEnrolledTenants(benchmark::State& state) {
  Population population(100);
  for (auto _ : state) {
    auto listed = population.tenants->list_enrolled_tenants();
    if (!listed || listed->size() != 100) state.SkipWithError("list");
  }
}
BENCHMARK(BM_ListEnrolledTenants)->Unit(benchmark::kMicrosecond);

void BM_CurrentTenant(benchmark::State& state) {
  Population population(100);
  (void)population.tenants->switch_tenant(population.ids[50]);
  for (auto _ : state) {
    auto current = population.tenants->current_tenant();
    benchmark::DoNotOptimize(current);
  }
}
BENCHMARK(BM_CurrentTenant)->Unit(benchmark::kMicrosecond);

struct SelectionFixture {
  support::TempDir dir{"orvane-store-bench"};
  std::shared_ptr<profile::StateNamespace> ns =
      profile::StateNamespace::open(dir / "state" / "S").value();
  std::shared_ptr<store::FileSelectionStore> file = store::FileSelectionStore::for_scope(
      profile::SelectionScope::make(ns, "mgmt.example:443", "tenant-1"));
};

void BM_FileSelectionStoreSave(benchmark::State& state) {
  SelectionFixture f;
  const virarov::model::selection_store::PersistedSelection selection{{"route-1", "route-2"},
                                                                      false};
  for (auto _ : state) {
    if (!f.file->save(selection)) state.SkipWithError("save");
  }
}
BENCHMARK(BM_FileSelectionStoreSave)->Unit(benchmark::kMicrosecond);

void BM_FileSelectionStoreLoad1000(benchmark::State& state) {
  SelectionFixture f;
  virarov::model::selection_store::PersistedSelection selection;
  for (int i = 0; i < 1000; ++i) selection.deselected.insert("route-" + std::to_string(i));
  (void)f.file->save(selection);
  for (auto _ : state) {
    auto loaded = f.file->load();
    if (!loaded || !*loaded || (*loaded)->deselected.size() != 1000) state.SkipWithError("load");
  }
}
BENCHMARK(BM_FileSelectionStoreLoad1000)->Unit(benchmark::kMicrosecond);

void BM_Assess(benchmark::State& state) {
  Population population(100);
  const auto scope = profile::SelectionScope::make(population.tenants->state_namespace(),
                                                   "mgmt.example:443", population.ids[7]);
  for (auto _ : state) {
    auto assessed = store::state_namespace::assess(scope);
    benchmark::DoNotOptimize(assessed);
  }
}
BENCHMARK(BM_Assess)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
