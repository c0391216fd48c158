// A tenant store over a private directory, with helpers that enrol tenants the way a committed
// enrolment writes their profiles.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/store/tenant_store.h"
#include "tests/core/store/store_fixture.h"

namespace orvane::store::test {

struct TenantStoreFixture {
  support::TempDir dir{"orvane-tenants"};
  fs::path base = dir / "base";
  fs::path state_base = dir / "state" / "S";
  std::shared_ptr<TenantStore> store = TenantStore::open(base.string(), state_base.string()).value();
  fs::path root = store->canonical_root();
  fs::path state_dir = store->state_namespace()->path().parent_path();

  fs::path profile_of(std::string_view account_id) const {
    return store->profile_path(tenant_store::sanitize_profile_name(account_id).value());
  }
  void enrol(std::string_view account_id, std::string_view name = "",
             std::string_view url = "https://mgmt.example:443", std::string_view owner = "",
             std::string_view key = "a2V5") const {
    write_profile(profile_of(account_id), account_id, url, name, owner, key);
  }
};

}  // namespace orvane::store::test
