// Differential test: every input goes through our parser and through Node's URL in one batch,
// and the two must agree on failure, or on every component of the result.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/url/url.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

struct Case {
  std::string input;
  std::optional<std::string> base;
  std::optional<std::string> set_pathname;
};

// Node's URL is more lenient than UTS #46 on right-to-left labels (it accepts "a\u0661.com"),
// so no generated host mixes scripts that way; url_test pins our answer for those.
const std::vector<std::string> kHandPicked = {
    "http://example.com",
    "HTTPS://EXAMPLE.COM:443/",
    "ws://Example.COM:80/chat",
    "wss://relay.example:443/x?y#z",
    "http://user:pass@host:8080/p?q#f",
    "http://us er:pa ss@host/",
    "http://a@b@c/",
    "http://:@host/",
    "http://@host/",
    "http://user@/",
    "http:/host/path",
    "http:\\\\host\\path\\..\\x",
    "http:host",
    "http:///host",
    "https://////host//p",
    "  http://host/\t\n",
    "h\ttt\np://ho\tst/p\na\rth",
    "\x01http://host/\x1f",
    "http://host:/",
    "http://host:0/",
    "http://host:65535/",
    "http://host:65536/",
    "http://host:00000080/",
    "http://host:8a/",
    "http://host: 80/",
    "http://[::1]:8080/",
    "http://[::]/",
    "http://[1:0:0:0:0:0:0:1]/",
    "http://[0:0:1:0:0:0:0:0]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[::ffff:127.0.0.1]/",
    "http://[1:2:3:4:5:6:1.2.3.4]/",
    "http://[1:2:3:4:5:6:7:1.2.3.4]/",
    "http://[::1.2.3.]/",
    "http://[::01.2.3.4]/",
    "http://[::1.2.3.256]/",
    "http://[1:::2]/",
    "http://[:1]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[FEDC:BA98:7654:3210:FEDC:BA98:7654:3210]/",
    "http://[::1/",
    "http://[::1]x/",
    "http://0x7f.1/",
    "http://0x7F.0.0.1/",
    "http://017700000001/",
    "http://2130706433/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.4./",
    "http://1.2.3.4.5/",
    "http://256.0.0.1/",
    "http://1.256/",
    "http://1.65536/",
    "http://1.2.65536/",
    "http://09.1.1.1/",
    "http://0x/",
    "http://0x.0x.0/",
    "http://a.b.0x/",
    "http://1.2.3.0x/",
    "http://foo.09/",
    "http://foo.1.2/",
    "http://..1/",
    "http://1../",
    "http://example.com./",
    "http://ex%41mple.com/",
    "http://ex%2fmple.com/",
    "http://%30%78%37%66.1/",
    "http://a%00b/",
    "http://a%25b/",
    "http://a b/",
    "http://a<b/",
    "http://a^b/",
    "http://a|b/",
    "http://a_b/",
    "http://a~b!$&'()*+,;=/",
    "http://xn--bcher-kva.de/",
    "http://xn--abc.com/",
    "http://XN--ZCA/",
    "http://xn--/",
    "http://b\xc3\xbc"
    "cher.de/",
    "http://fa\xc3\x9f.de/",
    "http://\xe2\x98\x83.net/",
    "http://\xf0\x9f\x92\xa9.la/",
    "http://\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3.com/",
    "http://\xe2\x85\xa7.com/",
    "http://-\xc3\xa4-.com/",
    "http://ab--c.\xc3\xbc/",
    "http://a\xe2\x80\x8c"
    "b.com/",
    "http://\xe6\x97\xa5\xe6\x9c\xac.jp/",
    "http://a\xe3\x80\x82"
    "b/",
    "http://%C3%BC.com/",
    "http://%C3.com/",
    "http://%ef%bc%85%ef%bc%94%ef%bc%91.com/",
    "http://" + std::string(80, 'a') + "\xc3\xa9.com/",
    "http://host/a/./b/../c",
    "http://host/a/%2e/b/%2E%2e/c",
    "http://host/a/.%2E/b",
    "http://host/..",
    "http://host/a/..",
    "http://host/a/.",
    "http://host/a/..?q",
    "http://host/a/.#f",
    "http://host/a b/\"<>`{}|^/\xc3\xbc",
    "http://host/%zz/%/%4",
    "http://host/?a b\"#<>'`",
    "ws://host/?'",
    "http://host/#a b\"<>`#",
    "http://host?#",
    "http://host/?",
    "http://host/#",
    "foo://host/",
    "file:///etc/passwd",
    "javascript:alert(1)",
    "mailto:x@y",
    "http//host",
    "",
    "   ",
    "//host/path",
    "/path",
    std::string("http://h/a\0b?c\0#d\0x", 19),
    std::string("http://a\0b/", 11),
};

struct Relative {
  const char* base;
  const char* input;
};

const std::vector<Relative> kRelative = {
    {"http://a/b/c/d;p?q", "g"},      {"http://a/b/c/d;p?q", "./g"},
    {"http://a/b/c/d;p?q", "g/"},     {"http://a/b/c/d;p?q", "/g"},
    {"http://a/b/c/d;p?q", "//g"},    {"http://a/b/c/d;p?q", "?y"},
    {"http://a/b/c/d;p?q", "g?y"},    {"http://a/b/c/d;p?q", "#s"},
    {"http://a/b/c/d;p?q", "g#s"},    {"http://a/b/c/d;p?q", ";x"},
    {"http://a/b/c/d;p?q", ""},       {"http://a/b/c/d;p?q", "."},
    {"http://a/b/c/d;p?q", "./"},     {"http://a/b/c/d;p?q", ".."},
    {"http://a/b/c/d;p?q", "../g"},   {"http://a/b/c/d;p?q", "../../../g"},
    {"http://a/b/c/d;p?q", "/./g"},   {"http://a/b/c/d;p?q", "g.."},
    {"http://a/b/c/d;p?q", "http:g"}, {"http://a/b/c/d;p?q", "https:g"},
    {"http://a/b/c/d;p?q", "\\\\g"},  {"http://a/b/c/d;p?q", "\\x"},
    {"http://u:p@a:81/b", "c"},       {"http://u:p@a:81/b", "//c"},
    {"https://a/b", "ws://c"},        {"wss://a/b?q#f", "#g"},
    {"http://a/", "http://"},         {"http://a/", "http:"},
    {"http://a/", "http:?x"},         {"http://a/", "http:#x"},
    {"ws://a/b/c", "./../d"},         {"http://[::1]/", "x"},
};

std::string component(const url::Url& u, int index) {
  switch (index) {
    case 0:
      return u.href();
    case 1:
      return u.origin();
    case 2:
      return u.protocol();
    case 3:
      return u.username();
    case 4:
      return u.password();
    case 5:
      return u.host_and_port();
    case 6:
      return u.hostname();
    case 7:
      return u.port() ? std::to_string(*u.port()) : "";
    case 8:
      return u.pathname();
    case 9:
      return u.search();
    default:
      return u.hash();
  }
}

const char* const kComponentNames[] = {"href",     "origin", "protocol", "username",
                                       "password", "host",   "hostname", "port",
                                       "pathname", "search", "hash"};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Case next() {
    Case c;
    if (chance(20)) {
      c.base = pick(kBases);
      c.input = chance(50) ? relative_part() : absolute();
    } else {
      c.input = absolute();
    }
    if (chance(10)) c.input = insert_noise(c.input);
    if (chance(10)) c.set_pathname = path();
    return c;
  }

 private:
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng_)];
  }
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

  std::string absolute() {
    std::string out = pick(kSchemes) + pick(kSeparators);
    if (chance(25)) out += pick(kUserinfo);
    out += host();
    if (chance(35)) out += pick(kPorts);
    if (chance(80)) out += path();
    if (chance(30)) out += "?" + pick(kQueries);
    if (chance(20)) out += "#" + pick(kFragments);
    return out;
  }

  std::string host() {
    switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return pick(kAsciiHosts);
      case 4:
      case 5:
        return pick(kIdnHosts);
      case 6:
      case 7:
        return pick(kIpv4Hosts);
      default:
        return pick(kIpv6Hosts);
    }
  }

  std::string path() {
    std::string out;
    const int segments = std::uniform_int_distribution<int>(0, 4)(rng_);
    for (int i = 0; i < segments; ++i) out += (chance(85) ? "/" : "\\") + pick(kSegments);
    return out;
  }

  std::string relative_part() {
    switch (std::uniform_int_distribution<int>(0, 5)(rng_)) {
      case 0:
        return "//" + host() + path();
      case 1:
        return path();
      case 2:
        return pick(kSegments) + path();
      case 3:
        return "?" + pick(kQueries);
      case 4:
        return "#" + pick(kFragments);
      default:
        return pick(kSchemes) + ":" + pick(kSegments) + path();
    }
  }

  std::string insert_noise(std::string text) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(rng_);
    // Only between whole UTF-8 sequences.
    std::size_t pos = at;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    text.insert(pos, pick(kNoise));
    return text;
  }

  std::mt19937 rng_;
  const std::vector<std::string> kSchemes = {"http", "https", "ws",   "wss", "HTTP", "Ws",
                                             "wSs",  "ftp",   "file", "foo", "h-t"};
  const std::vector<std::string> kSeparators = {"://", "://",   "://",  "://", ":",
                                                ":/",  ":\\\\", ":///", ":/\\"};
  const std::vector<std::string> kUserinfo = {
      "user@",  "user:pass@",    "u%40:p@", ":@", "@", "a@b@", "us er:pa ss@", "\xc3\xbc:\xc3\xb6@",
      "a:b:c@", "x;y=z[]^|`{}@", "%zz:%41@"};
  const std::vector<std::string> kAsciiHosts = {"example.com",
                                                "EXAMPLE.COM",
                                                "a.b.c",
                                                "localhost",
                                                "xn--bcher-kva.de",
                                                "xn--abc.com",
                                                "ex-ample.org",
                                                "ex%41mple.com",
                                                "a_b",
                                                "x.",
                                                "..",
                                                "%2e",
                                                "exa mple",
                                                "a<b",
                                                "a%00b",
                                                "",
                                                "a%b",
                                                "foo.09",
                                                "foo.0x",
                                                "x!$&'()*+,;=",
                                                "a~b"};
  const std::vector<std::string> kIdnHosts = {
      "b\xc3\xbc"
      "cher.de",
      "fa\xc3\x9f.de",
      "\xe2\x98\x83.net",
      "\xf0\x9f\x92\xa9.la",
      "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3.com",
      "\xe2\x85\xa7.com",
      "\xc3\xa4..com",
      "-\xc3\xa4-.com",
      "ab--c.\xc3\xbc",
      "a\xe2\x80\x8c"
      "b.com",
      "\xc3\x84\xc3\x96.example",
      "\xe6\x97\xa5\xe6\x9c\xac.jp",
      "a\xe3\x80\x82"
      "b",
      "%C3%BC.com",
      "%C3.com",
      "\xce\xb1\xce\xb2.gr",
      "\xd0\xbf\xd1\x80\xd0\xb8.\xd1\x80\xd1\x84"};
  const std::vector<std::string> kIpv4Hosts = {
      "127.0.0.1",    "0x7f.1",     "0x7F.0.0.1",
      "017700000001", "2130706433", "1.2.3.4.",
      "1.2.3.4.5",    "256.1.1.1",  "0x100000000",
      "1.256",        "09.1.1.1",   "1.2.3.09",
      "0x",           "0.0x300",    "4294967295",
      "4294967296",   "1.2.3.0x",   "0",
      "1..2",         "1.2.3.4..",  "999999999999999999999",
      "0x0x1"};
  const std::vector<std::string> kIpv6Hosts = {"[::1]",
                                               "[::]",
                                               "[1:0:0:0:0:0:0:1]",
                                               "[0:0:0:0:0:ffff:7f00:1]",
                                               "[::ffff:127.0.0.1]",
                                               "[1::2:3:4:5:6:7]",
                                               "[1:2:3:4:5:6:7:8]",
                                               "[1:2:3:4:5:6:7:8:9]",
                                               "[::1.2.3.4]",
                                               "[::1.2.3]",
                                               "[:1]",
                                               "[1:::2]",
                                               "[FEDC:BA98::]",
                                               "[::1",
                                               "[g::]",
                                               "[1:2:3:4:5:6:1.2.3.4]",
                                               "[0::0:0:0:1]",
                                               "[1:0:0:2:0:0:0:3]",
                                               "[12345::]",
                                               "[::%31]"};
  const std::vector<std::string> kPorts = {":",   ":80",    ":443",         ":8080",
                                           ":0",  ":65535", ":65536",       ":00080",
                                           ":8a", ": 80",   ":99999999999", ":0443"};
  const std::vector<std::string> kSegments = {
      "a",   "b c", "..", ".",  "%2e", "%2E%2e", ".%2E", "x%zz", "\xc3\xbc", "",  "%41",
      "x^y", "{}",  "`",  "\"", "<>",  "a|b",    ";p",   "@",    ":",        "~", "%"};
  const std::vector<std::string> kQueries = {"a=1",      "b c",     "'",   "\"", "<>",  "%", "?",
                                             "\xc3\xbc", "a=1&b=2", "`{}", "",   "a+b", "#"};
  const std::vector<std::string> kFragments = {"f",        "a b", "`", "<>", "#",
                                               "\xc3\xbc", "%20", "",  "?x", "{}"};
  const std::vector<std::string> kNoise = {"\t", "\n", "\r", " ", "\\", "/", "\x01"};
  const std::vector<std::string> kBases = {"http://a/b/c/d;p?q", "https://u:p@h:8443/x/y",
                                           "ws://relay.example/relay?t=1#f", "wss://[::1]/",
                                           "http://127.0.0.1/a/"};
};

struct Tally {
  int parsed = 0;
  int failed = 0;
  int unsupported = 0;
};

// Runs Node over `cases` and returns a description of each case where the two parsers differ.
std::vector<std::string> compare_with_node(const std::vector<Case>& cases, Tally& tally) {
  support::TempDir dir("orvane-url");
  const auto in_path = dir / "cases.jsonl";
  const auto out_path = dir / "node.jsonl";
  {
    std::ofstream in(in_path);
    for (const auto& c : cases) {
      nlohmann::json line = nlohmann::json::array();
      line.push_back(c.input);
      line.push_back(c.base ? nlohmann::json(*c.base) : nlohmann::json(nullptr));
      line.push_back(c.set_pathname ? nlohmann::json(*c.set_pathname) : nlohmann::json(nullptr));
      in << line.dump() << '\n';
    }
  }
  const auto run =
      support::run_command({ORVANE_NODE, URL_ORACLE_JS, in_path.string(), out_path.string()}, {},
                           std::chrono::seconds(120));
  if (!run.ok()) {
    return {"running Node 20 (" + std::string(ORVANE_NODE) + ") failed: " + run.output};
  }

  std::ifstream out(out_path);
  std::vector<std::string> mismatches;
  std::string line;
  for (const auto& c : cases) {
    if (!std::getline(out, line)) return {"node wrote fewer lines than cases"};
    const auto expected = nlohmann::json::parse(line);
    const std::string what = nlohmann::json(c.input).dump() +
                             (c.base ? " against " + *c.base : std::string{}) +
                             (c.set_pathname ? " pathname=" + *c.set_pathname : std::string{});
    std::optional<url::Url> base;
    if (c.base) base = url::Url::parse(*c.base).value();
    auto ours = url::Url::parse(c.input, base ? &*base : nullptr);
    if (ours && c.set_pathname) ours->set_pathname(*c.set_pathname);

    if (expected.is_null()) {
      ++tally.failed;
      if (ours) mismatches.push_back(what + ": node fails, we give " + ours->href());
      continue;
    }
    const auto protocol = expected[2].get<std::string>();
    if (!url::default_port(protocol.substr(0, protocol.size() - 1))) {
      ++tally.unsupported;
      if (ours || ours.error() != url::ParseError::UnsupportedScheme) {
        mismatches.push_back(what + ": scheme " + protocol + " should be unsupported");
      }
      continue;
    }
    ++tally.parsed;
    if (!ours) {
      mismatches.push_back(what + ": we fail (" + std::string(url::to_string(ours.error())) +
                           "), node gives " + expected[0].get<std::string>());
      continue;
    }
    for (int i = 0; i < 11; ++i) {
      if (component(*ours, i) != expected[i].get<std::string>()) {
        mismatches.push_back(what + ": " + kComponentNames[i] + " ours " +
                             nlohmann::json(component(*ours, i)).dump() + " node " +
                             expected[i].dump());
        break;
      }
    }
  }
  return mismatches;
}

void expect_no_mismatch(const std::vector<std::string>& mismatches) {
  for (std::size_t i = 0; i < mismatches.size() && i < 25; ++i) ADD_FAILURE() << mismatches[i];
  EXPECT_EQ(mismatches.size(), 0u);
}

TEST(UrlNodeTest, HandPickedInputsAgree) {
  std::vector<Case> cases;
  for (const auto& input : kHandPicked) cases.push_back({input, std::nullopt, std::nullopt});
  for (const auto& r : kRelative) cases.push_back({r.input, std::string(r.base), std::nullopt});
  for (const char* path : {"/relay", "", "a/../b", "/x?y#z", "\\a\\b", "/%2e./c", "/ü b"}) {
    cases.push_back({"wss://relay.example:443/old?q=1#f", std::nullopt, std::string(path)});
  }
  Tally tally;
  expect_no_mismatch(compare_with_node(cases, tally));
  EXPECT_GT(tally.parsed, 100);
  EXPECT_GT(tally.failed, 30);
}

TEST(UrlNodeTest, GeneratedInputsAgree) {
  constexpr std::uint32_t kSeed = 20240613;
  Generator generator(kSeed);
  std::vector<Case> cases;
  for (int i = 0; i < 10000; ++i) cases.push_back(generator.next());
  Tally tally;
  expect_no_mismatch(compare_with_node(cases, tally));
  // The mix must exercise both outcomes in bulk, or agreement would prove little.
  std::printf("node parsed %d, refused %d, other schemes %d\n", tally.parsed, tally.failed,
              tally.unsupported);
  EXPECT_GT(tally.parsed, 3000);
  EXPECT_GT(tally.failed, 1000);
}

}  // namespace
