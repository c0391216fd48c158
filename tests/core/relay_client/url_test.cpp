#include "core/relay_client/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace orvane::relay_client {
namespace {

using url::relay_to_ws_url;
using Kind = url::UrlError::Kind;

struct Row {
  std::string input;
  std::optional<std::string> href;  // nothing: refused
  std::optional<Kind> error;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"rels://192.0.2.1:443", "wss://192.0.2.1/relay", {}},
      {"rel://192.0.2.1:8080/x?y=1", "ws://192.0.2.1:8080/relay?y=1", {}},
      {"wss://192.0.2.1/", "wss://192.0.2.1/relay", {}},
      {"rel://Relay.Example.COM:80/a/b#frag", "ws://relay.example.com/relay#frag", {}},
      {"rels://[2001:db8::1]:8443", "wss://[2001:db8::1]:8443/relay", {}},
      {"ws://relay.example", "ws://relay.example/relay", {}},
      {"rels://b\xC3\xBC" "cher.example", "wss://xn--bcher-kva.example/relay", {}},
      {"REL://relay.example", {}, Kind::UnsupportedScheme},
      {"http://relay.example", {}, Kind::UnsupportedScheme},
      {"", {}, Kind::UnsupportedScheme},
      {" rel://relay.example", {}, Kind::UnsupportedScheme},
      {"rels://", {}, Kind::InvalidUrl},
      {"rel://relay.example:99999", {}, Kind::InvalidUrl},
      {"rel://bad host", {}, Kind::InvalidUrl},
  };
  return rows;
}

TEST(RelayUrlTest, TableOfAddresses) {
  for (const auto& row : table()) {
    auto got = relay_to_ws_url(row.input);
    if (row.href) {
      ASSERT_TRUE(got) << row.input << ": " << got.error().message();
      EXPECT_EQ(*got, *row.href) << row.input;
    } else {
      ASSERT_FALSE(got) << row.input << " gave " << *got;
      EXPECT_EQ(got.error().kind, *row.error) << row.input;
    }
  }
  EXPECT_EQ(relay_to_ws_url("ftp://x").error().message(), "unsupported scheme: ftp://x");
  auto target = url::ws_target("wss://[2001:db8::1]:8443/relay?t=1");
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->tls);
  EXPECT_EQ(target->host, "[2001:db8::1]");
  EXPECT_EQ(target->port, 8443);
  EXPECT_EQ(target->host_header, "[2001:db8::1]:8443");
  EXPECT_EQ(target->target, "/relay?t=1");
  EXPECT_EQ(url::ws_target("ws://relay.example/relay")->port, 80);
}

std::vector<std::string> generated(std::size_t count) {
  const std::vector<std::string> schemes = {"rel://", "rels://", "ws://", "wss://", "Rel://",
                                            "rel:/",  "rels:",   "http://", ""};
  const std::vector<std::string> hosts = {
      "relay.example", "RELAY.Example.", "192.0.2.1", "0x7f.1", "[::1]", "[2001:DB8::]",
      "b\xC3\xBC" "cher.de", "xn--bcher-kva.de", "a..b", "", "h\xEF\xBC\x8E" "example",
      "%41.example", "host name", "[1::2::3]", "256.1.1.1", "relay-1.example", "_srv.example"};
  const std::vector<std::string> ports = {"", ":", ":80", ":443", ":8080", ":65535", ":65536",
                                          ":0443", ":x"};
  const std::vector<std::string> tails = {"",       "/",    "/x/y", "?token=abc", "#f",
                                          "/a?b#c", "\\z",  "/%2e/", "?q=\xC3\xA9", "/ a"};
  const std::vector<std::string> noise = {"", "", "", "\t", " ", "\n"};
  std::mt19937 rng(1717);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(pick(schemes) + pick(hosts) + pick(ports) + pick(tails) + pick(noise));
  }
  return out;
}

TEST(RelayUrlTest, AgreesWithNodeOnTheTableAndGeneratedAddresses) {
  const auto node = support::find_program("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  std::vector<std::string> inputs;
  for (const auto& row : table()) inputs.push_back(row.input);
  for (auto& g : generated(10'000)) inputs.push_back(std::move(g));

  support::TempDir dir("orvane-relay-url");
  {
    std::ofstream in(dir / "in.jsonl");
    for (const auto& i : inputs) {
      in << nlohmann::json(i).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
         << '\n';
    }
  }
  const auto run = support::run_command(
      {*node, RELAY_URL_ORACLE_JS, (dir / "in.jsonl").string(), (dir / "out.jsonl").string()}, {},
      std::chrono::seconds(120));
  ASSERT_TRUE(run.ok()) << run.output;
  std::ifstream out(dir / "out.jsonl");
  std::string line;
  int mismatches = 0, accepted = 0;
  for (const auto& input : inputs) {
    ASSERT_TRUE(std::getline(out, line));
    const auto expected = nlohmann::json::parse(line)[0];
    auto ours = relay_to_ws_url(input);
    if (expected.is_null()) {
      if (ours && ++mismatches <= 10) ADD_FAILURE() << nlohmann::json(input).dump() << ": ours " << *ours;
    } else {
      ++accepted;
      if ((!ours || *ours != expected.get<std::string>()) && ++mismatches <= 10) {
        ADD_FAILURE() << nlohmann::json(input).dump() << ": node " << expected << ", ours "
                      << (ours ? *ours : ours.error().message());
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(accepted, 1000);  // the generator reaches the parser, not only the scheme check
}

}  // namespace
}  // namespace orvane::relay_client
