// The kit's configuration: the sample parses, every kind of bad input is refused with an error
// that names the field and never shows a secret, and the file must be the owner's alone.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/devnet/config.h"
#include "tests/support/temp_dir.h"

namespace orvane::devnet {
namespace {

using json = nlohmann::json;

// Exercises parsing, secret replacement and loading of the kit's configuration, starting from one
// sample document. The sample is read from the source tree on each call, and most tests turn it
// into a JSON tree, edit it and hand the dumped text to parse_config. A result is tested as a
// boolean, then either dereferenced for the configuration or asked for its error(). Edits go by
// position, such as devices[1] or routes[0], so the order of entries in the sample matters to
// these tests. If the sample cannot be opened the text is empty.
std::string sample_text() {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/cmd/devnet/sample.json");
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DevnetConfig, TheSampleParses) {
  auto config = parse_config(sample_text());
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(config) << config.error();
  EXPECT_GE(config->devices.size(), 3u);
  // device() returns a pointer that is used at once, so the sample must keep a device named c on
  // the turn path.
  EXPECT_EQ(config->device("c")->path, PathKind::turn);
  auto runner = json::parse(sample_text());
  // The same tree is edited twice, so each accepted runner is tried with all other fields
  // unchanged.
  runner["device_runner"] = "provider";
  EXPECT_EQ(parse_config(runner.dump())->device_runner, DeviceRunner::provider);
  runner["device_runner"] = "session";
  EXPECT_EQ(parse_config(runner.dump())->device_runner, DeviceRunner::session);
  EXPECT_EQ(config->overlay_prefix_length(), 16);
  EXPECT_TRUE(config->connected(*config->device("a"), *config->device("c")));
  // A revoked key stays in the parsed configuration with a flag, which lets a login with it be
  // told apart from one with an unknown key.
  EXPECT_TRUE(config->setup_key("old")->revoked);
  // This lookup goes by the secret itself and yields the entry with its name; a secret that
  // matches no entry gives nullptr.
  EXPECT_EQ(config->setup_key_by_content("00000000-0000-4000-8000-00000000000b")->name, "laptop-b");
  EXPECT_EQ(config->setup_key_by_content("00000000-0000-4000-8000-00000000000e"), nullptr);
}

TEST(DevnetConfig, PoliciesDecideWhoSeesWhom) {
  auto doc = json::parse(sample_text());
  // Replaces all the sample's policies with one whose sources and destinations are both servers.
  // Device a is not in that group, so it is connected to nobody, not even to c, which it reaches
  // under the sample's own policies.
  doc["policies"] = json::array({{{"name", "servers-only"}, {"sources", {"servers"}},
                                  {"destinations", {"servers"}}}});
  auto config = parse_config(doc.dump());
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->connected(*config->device("a"), *config->device("b")));
  EXPECT_FALSE(config->connected(*config->device("a"), *config->device("c")));
}

// Each case edits the sample; the error must contain `expected`.
struct BadCase {
  // Printed when a case fails; it is not compared with anything.
  const char* name;
  std::function<void(json&)> edit;
  // Matched as a substring, so a case may pin the full field path or just the telling words.
  const char* expected;
};

TEST(DevnetConfig, BadConfigurationsAreRefusedWithTheFieldNamed) {
  const std::vector<BadCase> cases = {
      {"unknown top field", [](json& d) { d["listen_port"] = 1; }, "unknown field \"listen_port\""},
      {"no organisation", [](json& d) { d.erase("organisation"); }, "organisation: missing"},
      {"organisation not text", [](json& d) { d["organisation"] = 5; }, "organisation: must be a string"},
      {"overlay outside 100.64/10", [](json& d) { d["overlay"] = "10.0.0.0/16"; }, "configuration.overlay"},
      {"overlay with host bits", [](json& d) { d["overlay"] = "100.64.0.1/16"; }, "configuration.overlay"},
      {"listen outside the test ranges", [](json& d) { d["listen"] = "192.168.1.1"; }, "configuration.listen"},
      {"group twice", [](json& d) { d["groups"] = {"staff", "staff"}; }, "twice"},
      {"group name", [](json& d) { d["groups"] = {"Staff!"}; }, "configuration.groups"},
      {"no setup keys", [](json& d) { d["setup_keys"] = json::array(); }, "setup_keys: at least one"},
      {"setup key not a UUID", [](json& d) { d["setup_keys"][0]["key"] = "not-a-uuid-but-36-characters-long!!!"; }, "must be a UUID"},
      {"setup key too short", [](json& d) { d["setup_keys"][0]["key"] = "short"; }, "shorter than 36"},
      {"setup key twice", [](json& d) { d["setup_keys"][1]["key"] = d["setup_keys"][0]["key"]; }, "same as another key"},
      {"setup key of an unknown group", [](json& d) { d["setup_keys"][0]["groups"] = {"nobody"}; }, "no group \"nobody\""},
      {"revoked not boolean", [](json& d) { d["setup_keys"][0]["revoked"] = "yes"; }, "revoked: must be true or false"},
      {"device twice", [](json& d) { d["devices"][1]["name"] = "a"; }, "\"a\" twice"},
      {"device of an unknown key", [](json& d) { d["devices"][0]["setup_key"] = "none"; }, "no such setup key"},
      {"device outside the overlay", [](json& d) { d["devices"][0]["address"] = "100.65.0.1"; }, "inside the overlay"},
      {"device on the tunnel's DNS address", [](json& d) { d["devices"][0]["address"] = "100.64.255.254"; }, "inside the overlay"},
      {"device address twice", [](json& d) { d["devices"][1]["address"] = "100.64.0.1"; }, "used by another device"},
      {"device path", [](json& d) { d["devices"][0]["path"] = "carrier-pigeon"; }, "\"direct\", \"turn\" or \"relay\""},
      {"too many devices", [](json& d) { for (int i = 0; i < 20; ++i) d["devices"].push_back(d["devices"][0]); }, "more than 16"},
      {"policy of an unknown group", [](json& d) { d["policies"][0]["sources"] = {"nobody"}; }, "no group"},
      {"policy without destinations", [](json& d) { d["policies"][0].erase("destinations"); }, "needs sources and destinations"},
      {"port without protocol", [](json& d) { d["policies"][0]["ports"] = {22}; }, "ports need protocol tcp or udp"},
      {"port out of range", [](json& d) { d["policies"][0]["protocol"] = "tcp"; d["policies"][0]["ports"] = {70000}; }, "1 to 65535"},
      {"route overlapping the overlay", [](json& d) { d["routes"][0]["prefix"] = "100.64.1.0/24"; }, "overlaps the overlay"},
      {"route of an unknown router", [](json& d) { d["routes"][0]["router"] = "z"; }, "no such device"},
      {"zone name", [](json& d) { d["dns"]["zone"] = "Example..internal"; }, "domain name"},
      {"record type", [](json& d) { d["dns"]["records"][0]["type"] = "MX"; }, "\"A\" or \"AAAA\""},
      {"record value", [](json& d) { d["dns"]["records"][0]["value"] = "files"; }, "IPv4 address"},
      {"record named like a device", [](json& d) { d["dns"]["records"][0]["name"] = "a"; }, "a device already has this name"},
      {"no turn", [](json& d) { d.erase("turn"); }, "turn: missing"},
      {"turn password short", [](json& d) { d["turn"]["password"] = "short"; }, "shorter than 12"},
      {"turn user with a colon", [](json& d) { d["turn"]["user"] = "a:b"; }, "without ':'"},
      {"relay token with a space", [](json& d) { d["relay"]["token"] = "a token with spaces in it"; }, "printable characters without spaces"},
      {"device runner", [](json& d) { d["device_runner"] = "daemon"; }, "\"session\" or \"provider\""},
      {"device runner not text", [](json& d) { d["device_runner"] = true; }, "device_runner: must be a string"},
      {"nested too deep", [](json& d) { d["routes"][0]["groups"] = json::parse("[[[[[[[[[1]]]]]]]]]"); }, "nested more than 8"},
      {"other organisation not a list", [](json& d) { d["other_organisations"] = "org-2"; }, "other_organisations: must be a list"},
      {"other organisation id", [](json& d) { d["other_organisations"] = {{{"id", "Org 2"}, {"name", "Two"}}}; }, "other_organisations[0].id: must be 1 to 32"},
      {"other organisation named like the first", [](json& d) { d["other_organisations"] = {{{"id", "org-1"}, {"name", "Two"}}}; }, "other_organisations[0].id: \"org-1\" twice"},
      {"other organisation without a name", [](json& d) { d["other_organisations"] = {{{"id", "org-2"}}}; }, "other_organisations[0].name: missing"},
      {"other organisation unknown field", [](json& d) { d["other_organisations"] = {{{"id", "org-2"}, {"name", "Two"}, {"overlay", "x"}}}; }, "unknown field \"overlay\""},
      {"device of an unknown organisation", [](json& d) { d["devices"][1]["organisation"] = "org-9"; }, "devices[1].organisation: no such organisation"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, so no edit carries over to the next.
    auto doc = json::parse(sample_text());
    c.edit(doc);
    const auto text = doc.dump();
    auto config = parse_config(text);
    // Ends the whole test, not just this case, since error() is read next.
    ASSERT_FALSE(config) << c.name;
    EXPECT_NE(config.error().find(c.expected), std::string::npos)
        << c.name << ": " << config.error();
    // Errors never carry a secret.
    for (const char* secret : {"00000000-0000-4000-8000-00000000000a", "example-turn-password",
                               "example-relay-token-0000"}) {
      // This matters most where the refused value is itself a secret, as with the repeated setup
      // key. The failure output gives the case name, not the error text.
      EXPECT_EQ(config.error().find(secret), std::string::npos) << c.name;
    }
  }
  EXPECT_FALSE(parse_config("{"));
  EXPECT_NE(parse_config("[1]").error().find("must be an object"), std::string::npos);
  // One byte over the limit. Blanks alone are not valid JSON either, so getting the size message
  // shows that the length is checked before the text is parsed.
  EXPECT_NE(parse_config(std::string(kMaxConfigBytes + 1, ' ')).error().find("larger than"),
            std::string::npos);
}

TEST(DevnetConfig, FreshSecretsReplaceEverySecretAndStillParse) {
  auto fresh = with_fresh_secrets(sample_text());
  ASSERT_TRUE(fresh) << fresh.error();
  // Parsing again holds the generated values to the same rules as written ones: UUID form, minimum
  // lengths and no repeats.
  auto config = parse_config(*fresh);
  ASSERT_TRUE(config) << config.error();
  auto sample = parse_config(sample_text());
  // Searches the whole new text, so an old secret left in any field is found.
  for (const auto& old : sample->secrets()) EXPECT_EQ(fresh->find(old), std::string::npos);
  auto again = with_fresh_secrets(sample_text());
  // Equal input must give different output, so the new secrets cannot be derived from the sample
  // alone.
  EXPECT_NE(*again, *fresh);
}

TEST(DevnetConfig, TheFileMustBeTheOwnersAlone) {
  support::TempDir dir;
  const auto path = dir.path() / "config.json";
  {
    // The inner scope closes the stream, so the content is fully written before the file is
    // loaded.
    std::ofstream out(path);
    out << sample_text();
  }
  ::chmod(path.c_str(), 0644);
  // Mode 0644 lets group and others read the file, which is enough to refuse it although its
  // content is valid; the error tells the user the remedy.
  auto open_to_all = load_config(path);
  ASSERT_FALSE(open_to_all);
  EXPECT_NE(open_to_all.error().find("chmod 600"), std::string::npos);
  ::chmod(path.c_str(), 0600);
  // Only the mode has changed since the refusal, so the mode alone decided it.
  EXPECT_TRUE(load_config(path));
  const auto link = dir.path() / "link.json";
  std::filesystem::create_symlink(path, link);
  // The link leads to the file that has just loaded, so it is refused for being a link.
  EXPECT_FALSE(load_config(link));
  EXPECT_FALSE(load_config(dir.path() / "missing.json"));
}

}  // namespace
}  // namespace orvane::devnet
