// What the store's tests share: a private directory, small file helpers, profiles written the way
// a committed enrolment writes them, and the real peers (flock(1), python3) found on PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/profile/state_namespace.h"
#include "tests/support/temp_dir.h"

namespace orvane::store::test {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text);
// Nothing when the file cannot be read.
std::optional<std::string> read_text(const fs::path& path);

// A tenant profile: "PrivateKey", "ManagementURL" (an https URL), "SelectedAccountID",
// "TenantName" and, when not empty, "OwnerPrincipalDigest".
void write_profile(const fs::path& path, std::string_view account_id, std::string_view url,
                   std::string_view name = "", std::string_view owner = "",
                   std::string_view key = "a2V5");

// The file parsed as JSON (members in order); an empty object when it does not parse.
nlohmann::ordered_json config_of(const fs::path& path);

// The bytes python3's json.dumps gives for `expression` (a Python literal) with the arguments
// `arguments`, e.g. "indent=2, ensure_ascii=False".
std::string python_json(std::string_view expression, std::string_view arguments);

// A state base "<dir>/state/ns" and its namespace.
struct NamespaceFixture {
  support::TempDir dir{"orvane-store"};
  fs::path state_base = dir / "state" / "ns";
  std::shared_ptr<profile::StateNamespace> ns =
      profile::StateNamespace::open(state_base).value();
  fs::path state_dir = ns->path().parent_path();
};

}  // namespace orvane::store::test
