/*
 * Writes and reads the raw files the store tests work on, builds tenant profiles as JSON, and lets
 * Python encode expected JSON so the store's bytes are compared with an independent encoder.
 */
#include "tests/core/store/store_fixture.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/profile/endpoint.h"
#include "tests/support/child_process.h"

namespace orvane::store::test {

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_profile(const fs::path& path, std::string_view account_id, std::string_view url,
                   std::string_view name, std::string_view owner, std::string_view key) {
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["PrivateKey"] = key;
  file["ManagementURL"] = profile::url_object_value(url).value();
  file["SelectedAccountID"] = account_id;
  file["TenantName"] = name;
  // An empty owner leaves the key out, so a test that needs a present but empty digest must edit
  // the file itself.
  if (!owner.empty()) file["OwnerPrincipalDigest"] = owner;
  fs::create_directories(path.parent_path());
  write_text(path, file.dump(4));
}

nlohmann::ordered_json config_of(const fs::path& path) {
  // Parsing runs without exceptions, so a missing or damaged file gives an empty object.
  auto parsed = nlohmann::ordered_json::parse(read_text(path).value_or(""), nullptr, false);
  return parsed.is_discarded() ? nlohmann::ordered_json::object() : parsed;
}

std::string python_json(std::string_view expression, std::string_view arguments) {
  // Both arguments are pasted in as Python source, so an expression may compute its value, as with
  // sorted([...]). Using write adds no trailing newline.
  const std::string program = "import json,sys; sys.stdout.write(json.dumps(" +
                              std::string(expression) + ", " + std::string(arguments) + "))";
  auto result = support::run_command({"python3", "-c", program});
  EXPECT_TRUE(result.ok()) << result.output;
  return result.output;
}

}  // namespace orvane::store::test
