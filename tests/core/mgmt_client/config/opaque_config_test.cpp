/*
 * Covers the in-memory config document: parsing, changing members, merging, equality and output. A
 * document from from_snapshot_slice records the keys it sets and removes; one from from_slice is
 * detached and records nothing. merged_over applies the recorded changes to the newest contents,
 * so untouched members keep the newest values. For a detached document, or when there is no newest
 * one, the result is simply the document's own members.
 */
#include "core/mgmt_client/config/opaque_config.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::mgmt_client::config {
namespace {

std::vector<std::string> keys_of(const OpaqueConfig& config) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.values().items()) keys.push_back(key);
  return keys;
}

OpaqueConfig snapshot(std::string_view text) {
  return OpaqueConfig::from_snapshot_slice(text).value();
}

TEST(OpaqueConfig, ParseFailuresAreJsonOrRootNotObject) {
  struct Case {
    const char* text;
    ConfigError::Kind kind;
  };
  // Text that does not parse and valid JSON with another root are separate kinds, so a caller can
  // tell a damaged file from one of the wrong shape.
  const Case cases[] = {
      {"", ConfigError::Kind::Json},
      {"{\"a\":", ConfigError::Kind::Json},
      {"[]", ConfigError::Kind::RootNotObject},
      {"\"text\"", ConfigError::Kind::RootNotObject},
      {"null", ConfigError::Kind::RootNotObject},
      {"12", ConfigError::Kind::RootNotObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = OpaqueConfig::from_slice(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), c.kind);
  }
  EXPECT_EQ(OpaqueConfig::from_slice("[]").error().message(),
            "profile config JSON root must be an object");
  EXPECT_EQ(OpaqueConfig::from_slice("{}").value().to_vec().value(), "{}");
}

TEST(OpaqueConfig, SetKeepsPositionAndRemoveMovesTheLastMemberIntoTheGap) {
  auto config = snapshot(R"({"A":1,"B":2,"C":3,"D":4})");
  // set returns the value it replaced, or an empty optional for a new key, which goes to the end.
  EXPECT_EQ(config.set("B", 20), Json(2));
  EXPECT_FALSE(config.set("E", 5).has_value());
  EXPECT_EQ(keys_of(config), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  // Removing B from A, B, C, D, E moves E into second place. D is the last member by the next
  // removal, so nothing has to move.
  EXPECT_EQ(config.remove("B"), Json(20));
  EXPECT_EQ(keys_of(config), (std::vector<std::string>{"A", "E", "C", "D"}));
  EXPECT_EQ(config.remove("D"), Json(4));
  EXPECT_EQ(keys_of(config), (std::vector<std::string>{"A", "E", "C"}));
  EXPECT_FALSE(config.remove("missing").has_value());
  // Setting A again keeps it first. Removing it from A, E, C moves C to the front, and the final
  // set adds A at the end as a new key.
  config.set("A", 1);
  config.remove("A");
  config.set("A", 7);
  EXPECT_EQ(keys_of(config), (std::vector<std::string>{"C", "E", "A"}));
}

TEST(OpaqueConfig, WritesTheFileLayout) {
  auto config =
      OpaqueConfig::from_slice(
          R"({"url":"a\/b","n":1.50,"nested":{"list":[1,{"k":"v"}],"e":{},"z":[]},"t":true})")
          .value();
  // Escapes are decoded on reading and the slash is not escaped again, so a\/b becomes a/b. Empty
  // containers stay on one line, and no newline follows the closing brace.
  EXPECT_EQ(config.to_vec().value(),
            "{\n"
            "    \"url\": \"a/b\",\n"
            "    \"n\": 1.5,\n"
            "    \"nested\": {\n"
            "        \"list\": [\n"
            "            1,\n"
            "            {\n"
            "                \"k\": \"v\"\n"
            "            }\n"
            "        ],\n"
            "        \"e\": {},\n"
            "        \"z\": []\n"
            "    },\n"
            "    \"t\": true\n"
            "}");
}

TEST(OpaqueConfig, MergeAppliesOnlyThisWritersChanges) {
  // Read: A, B, SSHKey. This writer sets PrivateKey and removes SSHKey; meanwhile the other
  // client changed B and SSHKey and added TenantName.
  auto mine = snapshot(R"({"A":1,"B":2,"SSHKey":"old"})");
  mine.set("PrivateKey", "k");
  mine.remove("SSHKey");
  // Set and then removed, Temp must not appear in the result, and removing a key that the newest
  // document lacks must do no harm.
  mine.set("Temp", 1);
  mine.remove("Temp");
  const auto newest = snapshot(R"({"A":1,"B":3,"SSHKey":"new","X":0,"TenantName":"t"})");
  const auto merged = mine.merged_over(&newest);
  // PrivateKey is appended after TenantName, then the removal of SSHKey moves it into third place.
  // Removing first would have put TenantName there.
  EXPECT_EQ(keys_of(merged), (std::vector<std::string>{"A", "B", "PrivateKey", "X", "TenantName"}));
  EXPECT_EQ(*merged.get("B"), Json(3));
  EXPECT_EQ(*merged.get("PrivateKey"), Json("k"));
}

TEST(OpaqueConfig, DetachedDocumentOrMissingFileWritesAllMembers) {
  const auto newest = snapshot(R"({"Other":1})");
  const auto detached = OpaqueConfig::from_slice(R"({"Mine":1})").value();
  // Other is dropped although the newest document has it: without a record of changes there is
  // nothing to merge.
  EXPECT_EQ(keys_of(detached.merged_over(&newest)), std::vector<std::string>{"Mine"});
  const auto mine = snapshot(R"({"Mine":1})");
  // A null pointer stands for a file that no longer exists.
  EXPECT_EQ(keys_of(mine.merged_over(nullptr)), std::vector<std::string>{"Mine"});
  // An empty snapshot (no file when read) still merges with a file that appeared since; keys new
  // to the file follow in the order they were set.
  auto fresh = snapshot("{}");
  fresh.set("Mine", 2);
  fresh.set("Also", 3);
  EXPECT_EQ(keys_of(fresh.merged_over(&newest)),
            (std::vector<std::string>{"Other", "Mine", "Also"}));
}

TEST(OpaqueConfig, SetOnADetachedDocumentRecordsNothing) {
  auto detached = OpaqueConfig::from_slice(R"({"A":1})").value();
  detached.set("A", 1);
  EXPECT_FALSE(detached.is_snapshot());
  // Setting an unchanged value still counts as this writer's change on a snapshot.
  auto read = snapshot(R"({"A":1})");
  read.set("A", 1);
  const auto newest = snapshot(R"({"A":2})");
  // If the unchanged set were not recorded, the other writer's 2 would win here.
  EXPECT_EQ(*read.merged_over(&newest).get("A"), Json(1));
}

TEST(OpaqueConfig, EqualityIgnoresOrderAndOrigin) {
  // One side is a snapshot and the other detached, so the record of changes takes no part in
  // equality.
  EXPECT_EQ(snapshot(R"({"A":1,"B":[1]})"), OpaqueConfig::from_slice(R"({"B":[1],"A":1})").value());
  EXPECT_FALSE(snapshot(R"({"A":1})") == snapshot(R"({"A":1.0})"));
  EXPECT_FALSE(snapshot(R"({"A":1})") == snapshot(R"({"A":1,"B":2})"));
  const auto original = snapshot(R"({"A":1})");
  // The copy owns its values: changing it must not reach the original.
  auto copy = original;
  copy.set("A", 2);
  EXPECT_EQ(*original.get("A"), Json(1));
}

TEST(OpaqueConfig, TextFormShowsKeysOnly) {
  std::ostringstream out;
  // Values stay out of the text form, so logging a config reveals member names but not a private
  // key.
  out << snapshot(R"({"PrivateKey":"c2VjcmV0","B":2})");
  EXPECT_EQ(out.str(), R"(OpaqueConfig { field_names: ["PrivateKey", "B"], .. })");
}

}  // namespace
}  // namespace orvane::mgmt_client::config
