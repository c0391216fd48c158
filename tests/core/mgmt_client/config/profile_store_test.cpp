/*
 * Drives ProfileStore over a temporary root folder. Reading or writing the active config goes from
 * the pointer file to the profile it names, and from there to that profile's own file. Profile
 * files are merged when written, while state files are replaced whole. Names are checked before
 * anything is written, and errors separate bad names, undecodable content and files that cannot be
 * read.
 */
#include "core/mgmt_client/config/profile_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/profile/temp_dir.h"

namespace orvane::mgmt_client::config {
namespace {

namespace fs = std::filesystem;
using orvane::test::TempDir;

// Writes directly and creates missing folders, which lets a test set up files or act as another
// writer without going through the store.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ProfileStore, WithoutPointerFileTheDefaultProfileIsActive) {
  TempDir dir;
  const ProfileStore store(dir.path());
  // A missing pointer file is no error, and reading must not create it as a side effect.
  EXPECT_EQ(store.read_active_profile().value(), ActiveProfile::default_profile());
  EXPECT_FALSE(fs::exists(store.active_profile_path()));
  write_text(dir / "default.json", R"({"ManagementURL":null})");
  auto [active, config] = store.read_active_config().value();
  EXPECT_EQ(active.name, "default");
  // The member is present with a JSON null. get returns a null pointer only for an absent key, so
  // the two cases stay distinct.
  EXPECT_NE(config.get("ManagementURL"), nullptr);
}

TEST(ProfileStore, NamedProfilesLiveInTheSanitisedUserDirectory) {
  TempDir dir;
  const ProfileStore store(dir.path());
  const ActiveProfile work{"work", "john.doe"};
  EXPECT_EQ(store.profile_path(work).value(), dir / "johndoe" / "work.json");
  // The state file lies directly in the root folder, not in the user's folder beside the profile.
  EXPECT_EQ(store.profile_state_path(work).value(), dir / "work.state.json");
  // The default profile ignores the username: "..." would be refused for any named profile.
  EXPECT_EQ(store.profile_path({"default", "..."}).value(), dir / "default.json");

  ASSERT_TRUE(store.write_active_profile(work).has_value());
  // The pointer keeps the username as given, dot included, because sanitising applies only when a
  // path is built. That is why it reads back equal to work.
  EXPECT_EQ(read_text(store.active_profile_path()),
            "{\n    \"name\": \"work\",\n    \"username\": \"john.doe\"\n}");
  EXPECT_EQ(store.read_active_profile().value(), work);
  // Follows the pointer just written and has to create the folder johndoe, which does not exist
  // yet.
  ASSERT_TRUE(store.write_active_config(OpaqueConfig::from_slice(R"({"A":1})").value()));
  EXPECT_TRUE(fs::exists(dir / "johndoe" / "work.json"));
}

TEST(ProfileStore, InvalidNamesAreRefusedBeforeAnyWrite) {
  TempDir dir;
  const ProfileStore store(dir.path());
  struct Case {
    ActiveProfile profile;
    const char* what;
  };
  // Each case has one bad part. A profile name is refused where a username would be filtered:
  // "a/b" does not turn into "ab". A username fails only when nothing is left of it.
  const Case cases[] = {
      {{"", "user"}, "profile name"},        {{"my work", "user"}, "profile name"},
      {{"../work", "user"}, "profile name"}, {{"a/b", "user"}, "profile name"},
      {{"work", "..."}, "profile username"}, {{"work", ""}, "profile username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.name + "|" + c.profile.username);
    auto written = store.write_active_profile(c.profile);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), ConfigError::Kind::InvalidName);
    EXPECT_EQ(written.error().message(),
              std::string("invalid ") + c.what + ": expected letters, digits, '_' or '-'");
    EXPECT_FALSE(store.write_profile_state(c.profile, {"a@b"}).has_value());
  }
  // No folder or temporary file may remain either, so the checks have to come before any directory
  // is created.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ProfileStore, PointerAndStateFilesDecodeObjectsOrArrays) {
  TempDir dir;
  const ProfileStore store(dir.path());
  struct Case {
    const char* text;
    bool ok;
  };
  // An object needs both members as strings and may hold others, such as x. An array is read by
  // position, name first, and must have exactly two elements.
  const Case cases[] = {
      {R"({"name":"work","username":"bob","x":1})", true},
      {R"(["work","bob"])", true},
      {R"({"name":"work"})", false},
      {R"({"name":"work","username":5})", false},
      {R"(["work"])", false},
      {R"(["work","bob","extra"])", false},
      {R"("work")", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(store.active_profile_path(), c.text);
    auto active = store.read_active_profile();
    ASSERT_EQ(active.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*active, (ActiveProfile{"work", "bob"}));
    } else {
      EXPECT_EQ(active.error().kind(), ConfigError::Kind::Json);
    }
  }
  // This text decodes without trouble and fails only the name check, hence InvalidName instead of
  // Json.
  write_text(store.active_profile_path(), R"({"name":"bad name","username":"bob"})");
  EXPECT_EQ(store.read_active_profile().error().kind(), ConfigError::Kind::InvalidName);
  write_text(store.active_profile_path(), "[1]");
  EXPECT_NE(store.read_active_profile().error().message().find("struct ActiveProfile"),
            std::string::npos);
}

TEST(ProfileStore, StateFileIsReplacedWholeAndProfileFileMerged) {
  TempDir dir;
  const ProfileStore store(dir.path());
  const ActiveProfile work{"work", "bob"};
  // Unlike the pointer file, a missing state or profile file is an error, with no default to fall
  // back on.
  EXPECT_EQ(store.read_profile_state(work).error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(store.read_profile(work).error().kind(), ConfigError::Kind::Io);

  write_text(dir / "work.state.json", R"({"email":"old@example.com","extra":1})");
  ASSERT_TRUE(store.write_profile_state(work, {"bob@example.com"}).has_value());
  // The member extra is gone: the state is written from the struct alone, with no merge.
  EXPECT_EQ(read_text(dir / "work.state.json"), "{\n    \"email\": \"bob@example.com\"\n}");
  EXPECT_EQ(store.read_profile_state(work).value().email, "bob@example.com");
  std::ostringstream shown;
  // Streaming the state must hide the email address, so that it does not reach a log.
  shown << store.read_profile_state(work).value();
  EXPECT_EQ(shown.str(), "ProfileState { email: \"[redacted]\" }");

  write_text(dir / "bob" / "work.json", R"({"Theirs":1,"Mine":0})");
  auto config = store.read_profile(work).value();
  config.set("Mine", 2);
  // Later is added after the config was read. The write sets only Mine, so Later has to survive
  // with its 3 while Mine goes from 0 to 2.
  write_text(dir / "bob" / "work.json", R"({"Theirs":1,"Mine":0,"Later":3})");
  ASSERT_TRUE(store.write_profile(work, config).has_value());
  const auto merged = store.read_profile(work).value();
  EXPECT_EQ(*merged.get("Mine"), Json(2));
  EXPECT_EQ(*merged.get("Later"), Json(3));
}

}  // namespace
}  // namespace orvane::mgmt_client::config
