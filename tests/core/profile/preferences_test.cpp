#include "core/profile/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/profile/endpoint.h"
#include "lib/secret/encoding.h"
#include "tests/support/profile/temp_dir.h"

namespace orvane::profile {
namespace {

namespace fs = std::filesystem;
using orvane::test::TempDir;

class CountingObserver : public ConnectionInputsObserver {
 public:
  void on_connection_inputs_changed() override { ++calls; }
  std::atomic<int> calls{0};
};

void write_raw(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Json prefs_json(const fs::path& path) {
  return Json::parse(read_raw(path));
}

std::string filled_key_b64(std::uint8_t fill) {
  return secret::base64_encode(std::vector<std::uint8_t>(32, fill));
}

// A committed file as the other client writes it, with members this system does not know.
std::string committed_file(const char* management = "https://mgmt.example.com") {
  Json file = Json::object();
  file["TunnelInterface"] = "tun7";
  file["ManagementURL"] = url_object_value(management).value();
  file["AdminURL"] = url_object_value("https://admin.example.com").value();
  file["PrivateKey"] = filled_key_b64(1);
  file["OwnerPrincipalDigest"] = "owner";
  file["ExcludedInterfaces"] = Json::array({"lo", "docker"});
  return file.dump();
}

std::shared_ptr<OrvanePreferences> open_prefs(const fs::path& path) {
  return OrvanePreferences::create(path).value();
}

TEST(Preferences, MissingFileReadsDefaultsAndFirstCommitCreatesIt) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  auto prefs = open_prefs(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(prefs->get_management_url().value(), "https://api.orvane.io:443");
  EXPECT_FALSE(prefs->get_disable_dns().value());
  EXPECT_FALSE(prefs->has_pre_shared_key().value());
  ASSERT_TRUE(prefs->commit().has_value());
  const Json file = prefs_json(path);
  std::vector<std::string> members;
  for (const auto& [key, value] : file.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"ManagementURL", "AdminURL"}));
}

TEST(Preferences, CommitWithNothingStagedLeavesAnUpToDateFileAlone) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  write_raw(path, committed_file());
  auto prefs = open_prefs(path);
  auto observer = std::make_shared<CountingObserver>();
  prefs->register_connection_observer(observer);
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(prefs->commit().has_value());
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(observer->calls, 0);
}

TEST(Preferences, TwoObjectsOnOneFileCommitTheirOwnChangesOnly) {
  for (bool a_first : {true, false}) {
    TempDir dir;
    const auto path = dir / "orvane.cfg";
    write_raw(path, committed_file());
    const Json original = prefs_json(path);
    auto a = open_prefs(path);
    auto b = open_prefs(dir / "." / "orvane.cfg");
    ASSERT_TRUE(a->set_disable_dns(true));
    ASSERT_TRUE(b->set_block_inbound(true));
    ASSERT_TRUE((a_first ? a : b)->commit());
    ASSERT_TRUE((a_first ? b : a)->commit());
    const Json file = prefs_json(path);
    EXPECT_EQ(file["DisableDNS"], true);
    EXPECT_EQ(file["BlockInbound"], true);
    for (const auto& [key, value] : original.items()) EXPECT_EQ(file[key], value) << key;
    // Each object sees the other's committed values where it staged nothing itself.
    EXPECT_TRUE(b->get_disable_dns().value());
    ASSERT_TRUE(b->set_disable_dns(false));
    EXPECT_FALSE(b->get_disable_dns().value());
    EXPECT_TRUE(a->get_disable_dns().value());
  }
}

TEST(Preferences, PreSharedKeyPlaceholderEmptyTextAndCheck) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  write_raw(path, committed_file());
  auto prefs = open_prefs(path);
  const std::string key = filled_key_b64(9);
  ASSERT_TRUE(prefs->set_pre_shared_key(key));
  EXPECT_EQ(prefs->get_pre_shared_key().value().reveal(), key);
  ASSERT_TRUE(prefs->set_pre_shared_key("**********"));
  EXPECT_EQ(prefs->get_pre_shared_key().value().reveal(), "");
  ASSERT_TRUE(prefs->set_pre_shared_key(key));
  ASSERT_TRUE(prefs->commit());
  EXPECT_EQ(prefs_json(path)["PreSharedKey"], key);

  ASSERT_TRUE(prefs->set_pre_shared_key("**********"));
  EXPECT_EQ(prefs->get_pre_shared_key().value().reveal(), key);
  ASSERT_TRUE(prefs->set_pre_shared_key(""));
  EXPECT_FALSE(prefs->has_pre_shared_key().value());
  EXPECT_EQ(prefs_json(path)["PreSharedKey"], key);
  ASSERT_TRUE(prefs->commit());
  EXPECT_EQ(prefs_json(path)["PreSharedKey"], "");

  // A key that could never be used is refused at once, so it cannot break later starts.
  for (const std::string& bad : {std::string("short"), key.substr(0, 43), key + "A"}) {
    auto set = prefs->set_pre_shared_key(bad);
    ASSERT_FALSE(set.has_value()) << bad;
    EXPECT_EQ(set.error().text, "committed pre-shared key has an invalid encoding");
  }
  EXPECT_FALSE(prefs->has_pre_shared_key().value());
}

TEST(Preferences, InvalidManagementUrlIsRefusedAndStagesNothing) {
  TempDir dir;
  auto prefs = open_prefs(dir / "orvane.cfg");
  for (const char* bad : {"http://mgmt.example.com", "https://u@mgmt.example.com", "mgmt:443",
                          "https://[fe80::1%25eth0]", "https://mgmt.example.com:0"}) {
    auto set = prefs->set_management_url(bad);
    ASSERT_FALSE(set.has_value()) << bad;
    EXPECT_EQ(set.error().display(), "invalid configuration: endpoint preference is invalid");
  }
  EXPECT_EQ(prefs->get_management_url().value(), "https://api.orvane.io:443");
  ASSERT_TRUE(prefs->set_admin_url("https://Admin.example.com/console"));
  EXPECT_EQ(prefs->get_admin_url().value(), "https://Admin.example.com:443/console");
}

TEST(Preferences, OwnerBindingIsDroppedOnlyWhenTheAuthorityChanges) {
  struct Case {
    const char* staged;
    bool kept;
  };
  const Case cases[] = {
      {"https://MGMT.example.com", true},       {"https://mgmt.example.com:443/other/path", true},
      {"https://mgmt.example.com.", true},      {"https://other.example.com", false},
      {"https://mgmt.example.com:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.staged);
    TempDir dir;
    const auto path = dir / "orvane.cfg";
    write_raw(path, committed_file());
    auto prefs = open_prefs(path);
    ASSERT_TRUE(prefs->set_management_url(c.staged));
    ASSERT_TRUE(prefs->commit());
    EXPECT_EQ(prefs_json(path).contains("OwnerPrincipalDigest"), c.kept);
  }
}

TEST(Preferences, ObserversHearOfConnectionInputChangesOnly) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  write_raw(path, committed_file());
  auto prefs = open_prefs(path);
  auto other = open_prefs(path);  // a second object on the path shares the observer list
  auto observer = std::make_shared<CountingObserver>();
  auto dropped = std::make_shared<CountingObserver>();
  other->register_connection_observer(observer);
  prefs->register_connection_observer(dropped);
  dropped.reset();

  ASSERT_TRUE(prefs->set_disable_firewall(true));
  ASSERT_TRUE(prefs->set_lazy_connection_enabled(true));
  ASSERT_TRUE(prefs->set_rosenpass_enabled(true));
  ASSERT_TRUE(prefs->commit());
  EXPECT_EQ(observer->calls, 0);

  ASSERT_TRUE(prefs->set_pre_shared_key(filled_key_b64(3)));
  ASSERT_TRUE(prefs->commit());
  EXPECT_EQ(observer->calls, 1);

  ASSERT_TRUE(prefs->set_management_url("https://new.example.com"));
  ASSERT_TRUE(prefs->commit());
  EXPECT_EQ(observer->calls, 2);

  // Staging the same endpoint again changes nothing that a session uses.
  ASSERT_TRUE(prefs->set_management_url("https://new.example.com"));
  ASSERT_TRUE(prefs->commit());
  EXPECT_EQ(observer->calls, 2);
}

TEST(Preferences, FailedWriteKeepsTheStagedValues) {
  TempDir dir;
  // The temporary file beside a target with this long a name exceeds the file-name limit.
  const auto path = dir / std::string(240, 'c');
  auto prefs = open_prefs(path);
  ASSERT_TRUE(prefs->set_disable_dns(true));
  auto failed = prefs->commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "profile configuration could not be written");
  EXPECT_TRUE(prefs->get_disable_dns().value());
  EXPECT_FALSE(fs::exists(path));
}

TEST(Preferences, StoredEndpointTheCoreCannotUse) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  Json file = Json::parse(committed_file());
  file["ManagementURL"] = go_profile_url("http://legacy.example.com").value().to_json();
  write_raw(path, file.dump());
  auto prefs = open_prefs(path);
  EXPECT_EQ(prefs->get_management_url().value(), "http://legacy.example.com:80");
  ASSERT_TRUE(prefs->set_disable_dns(true));
  auto failed = prefs->commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "endpoint preference is invalid");
  EXPECT_FALSE(prefs_json(path).contains("DisableDNS"));

  // Staging a usable endpoint repairs it; the staged boolean goes along.
  auto observer = std::make_shared<CountingObserver>();
  prefs->register_connection_observer(observer);
  ASSERT_TRUE(prefs->set_management_url("https://mgmt.example.com"));
  ASSERT_TRUE(prefs->commit());
  EXPECT_EQ(prefs_json(path)["DisableDNS"], true);
  EXPECT_EQ(observer->calls, 1);

  file = prefs_json(path);
  file["PreSharedKey"] = 5;
  write_raw(path, file.dump());
  ASSERT_TRUE(prefs->set_block_inbound(true));
  EXPECT_EQ(prefs->commit().error().text, "stored preference has an invalid JSON type");
}

TEST(Preferences, MalformedFileFailsOpeningAndGetters) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  write_raw(path, "[]");
  EXPECT_EQ(OrvanePreferences::create(path).error().text, "profile configuration is malformed");
  write_raw(path, committed_file());
  auto prefs = open_prefs(path);
  write_raw(path, "{");
  EXPECT_EQ(prefs->get_block_inbound().error().text, "profile configuration is malformed");
  EXPECT_EQ(prefs->commit().error().text, "profile configuration is malformed");
  write_raw(path, R"({"BlockInbound":"yes"})");
  EXPECT_EQ(prefs->get_block_inbound().error().text, "stored preference has an invalid JSON type");
}

TEST(Preferences, ClientConfigReadsTheCommittedInputs) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  auto prefs = open_prefs(path);
  EXPECT_EQ(prefs->client_config_with_fingerprint().error().text,
            "profile device identity is not initialized");

  Json file = Json::parse(committed_file());
  file["PreSharedKey"] = filled_key_b64(2);
  file["LazyConnectionEnabled"] = true;
  write_raw(path, file.dump());
  const auto inputs = prefs->client_config_with_fingerprint().value();
  EXPECT_EQ(inputs.management_url, "https://mgmt.example.com:443");
  EXPECT_EQ(inputs.private_key.data()[0], 1);
  ASSERT_TRUE(inputs.pre_shared_key.has_value());
  EXPECT_EQ(inputs.pre_shared_key->data()[31], 2);
  EXPECT_TRUE(inputs.local_lazy_connection_enabled);
  EXPECT_EQ(inputs.fingerprint, prefs->connection_fingerprint().value());
  EXPECT_EQ(inputs.fingerprint, connection_digest("https://mgmt.example.com:443", filled_key_b64(2),
                                                  filled_key_b64(1)));

  struct Case {
    const char* member;
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {"PrivateKey", "", "profile device identity is not initialized"},
      {"PrivateKey", nullptr, "profile device identity is not initialized"},
      {"PrivateKey", 7, "stored preference has an invalid JSON type"},
      {"PrivateKey", "AAAA", "profile device identity has an invalid encoding"},
      {"PreSharedKey", "AAAA", "committed pre-shared key has an invalid encoding"},
      {"PreSharedKey", true, "stored preference has an invalid JSON type"},
      {"LazyConnectionEnabled", "true", "stored preference has an invalid JSON type"},
      {"ManagementURL", "https://mgmt.example.com", "stored preference has an invalid JSON type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    Json broken = file;
    broken[c.member] = c.value;
    write_raw(path, broken.dump());
    EXPECT_EQ(prefs->client_config_with_fingerprint().error().text, c.text);
  }
}

TEST(Preferences, TwoProcessesCommittingDifferentKeysKeepBoth) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  write_raw(path, committed_file());
  auto committer = [&](bool dns) {
    const pid_t pid = fork();
    if (pid == 0) {
      auto prefs = OrvanePreferences::create(path);
      bool ok = prefs.has_value();
      for (int i = 0; ok && i < 60; ++i) {
        const bool value = i % 2 == 1;  // ends on true
        ok = (dns ? (*prefs)->set_disable_dns(value) : (*prefs)->set_block_inbound(value)) &&
             (*prefs)->commit();
      }
      _exit(ok ? 0 : 1);
    }
    return pid;
  };
  const pid_t first = committer(true);
  const pid_t second = committer(false);
  for (pid_t pid : {first, second}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json file = prefs_json(path);
  EXPECT_EQ(file["DisableDNS"], true);
  EXPECT_EQ(file["BlockInbound"], true);
  EXPECT_EQ(file["TunnelInterface"], "tun7");
}

// The other client's file after one commit: its members, order and layout untouched, the staged
// members appended, exactly as Python's json.dumps(indent=4, ensure_ascii=False) lays it out.
TEST(Preferences, CommitKeepsTheSharedFileLayoutByteForByte) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  fs::copy_file(fs::path(ORVANE_CONFIG_FIXTURES) / "shared_client.json", path);
  auto prefs = open_prefs(path);
  ASSERT_TRUE(prefs->set_server_ssh_allowed(true));
  ASSERT_TRUE(prefs->set_disable_dns(true));
  ASSERT_TRUE(prefs->set_block_inbound(true));
  ASSERT_TRUE(prefs->commit());

  // Keys new to the file are appended in the order they were staged.
  const std::string command =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); d[\"ServerSSHAllowed\"]=True; "
      "d[\"DisableDNS\"]=True; d[\"BlockInbound\"]=True; "
      "sys.stdout.write(json.dumps(d, indent=4, ensure_ascii=False))' '" +
      (fs::path(ORVANE_CONFIG_FIXTURES) / "shared_client.json").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string expected;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) expected.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(read_raw(path), expected);
}

TEST(Preferences, DigestIsLengthPrefixed) {
  // Moving a byte between fields must change the digest.
  EXPECT_NE(connection_digest("ab", "c", ""), connection_digest("a", "bc", ""));
  EXPECT_EQ(connection_digest("a", "b", "c"), connection_digest("a", "b", "c"));
  // Known answers: SHA-256 over each field's 64-bit little-endian length and its bytes.
  auto hex = [](const ConnectionDigest& digest) {
    return secret::hex_encode(std::vector<std::uint8_t>(digest.begin(), digest.end()));
  };
  EXPECT_EQ(hex(connection_digest("", "", "")),
            "9d908ecfb6b256def8b49a7c504e6c889c4b0e41fe6ce3e01863dd7b61a20aa0");
  EXPECT_EQ(hex(connection_digest("https://mgmt.example.com:443", "", "k")),
            "61de690dfa4b8af18095658a510d440ed42563bdc67e1669ff8215ac3e7aafed");
}

}  // namespace
}  // namespace orvane::profile
