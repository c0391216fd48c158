/*
 * Checks the JSON parser and writer used for config files, largely by parsing text and writing it
 * back. The output must follow one layout with four-space indentation, compared with Python's own
 * output for the fixtures and with literal strings elsewhere. The remaining tests pin down the
 * kind and position of errors, the nesting cap, the treatment of repeated keys and the rules of
 * equality.
 */
#include "core/mgmt_client/config/json_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::mgmt_client::config {
namespace {

namespace fs = std::filesystem;

// Failures come back as text beginning with "error: ", which no JSON document does, so a
// comparison with expected output fails and shows the reason.
std::string rewrite(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return "error: " + parsed.error().message();
  auto written = write_json(*parsed);
  if (!written) return "error: " + written.error().message();
  return *written;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The other client of the file and people read it in the layout of Python's json.dumps with
// indent=4 and ensure_ascii=False; every fixture must come out byte for byte the same.
std::string python_layout(const fs::path& path) {
  const std::string command =
      "python3 -c 'import json,sys; "
      "sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
      "indent=4, ensure_ascii=False))' '" +
      path.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  // Every failure ends in an empty string, which the caller can tell from a result because
  // json.dumps never produces empty text.
  if (pipe == nullptr) return {};
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // The script's exit status arrives only here, so output collected before a failure is thrown
  // away.
  if (pclose(pipe) != 0) return {};
  return out;
}

TEST(JsonText, RewriteMatchesPythonLayoutOnFixtureCorpus) {
  // Probing for the interpreter first turns its absence into a skipped test; otherwise the empty
  // result would fail the assertion below.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  std::size_t checked = 0;
  // Each entry of the folder is taken as a JSON document, so other files must not be put there.
  for (const auto& entry : fs::directory_iterator(ORVANE_CONFIG_FIXTURES)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string expected = python_layout(entry.path());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(rewrite(read_file(entry.path())), expected);
    ++checked;
  }
  // Without this minimum, an empty fixture folder would pass with nothing compared.
  EXPECT_GE(checked, 8u);
}

// Plain digits are used up to 1e15 and down to 1e-5 in these cases, while 1e16 and 1e-6 take an
// exponent. The integer -0 loses its sign but -0.0 keeps it. 0e-400 really is zero and becomes
// 0.0, whereas 1e-400 would only underflow to zero and therefore keeps its text.
TEST(JsonText, FloatsTakeTheShortestFormWithAFractionOrExponent) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Where Python differs (1e+16, 1e-05) the file keeps the shortest round-trip form below.
  const Case cases[] = {
      {"1.50", "1.5"},
      {"1.0", "1.0"},
      {"100.0", "100.0"},
      {"0.1", "0.1"},
      {"1e21", "1e21"},
      {"1E+21", "1e21"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"1.2345678901234568e20", "1.2345678901234568e20"},
      {"1234.5678", "1234.5678"},
      {"2.5e-3", "0.0025"},
      {"0.0001", "0.0001"},
      {"1e-5", "0.00001"},
      {"1e-6", "1e-6"},
      {"-0.0", "-0.0"},
      {"0e-400", "0.0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"-3.25e-10", "-3.25e-10"},
      // No double holds these: the text is kept as written.
      {"1e400", "1e400"},
      {"-1E400", "-1E400"},
      {"1e-400", "1e-400"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      // Integers stay integers.
      {"-0", "0"},
      {"42", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The number is wrapped in an array of one, so "1.50" is parsed as [1.50] and expected alone
    // on an indented line as 1.5.
    EXPECT_EQ(rewrite(std::string("[") + c.in + "]"), std::string("[\n    ") + c.out + "\n]");
  }
}

TEST(JsonText, NonFiniteFloatsAreWrittenAsNull) {
  // Built directly because the parser cannot supply these values: it refuses NaN and keeps 1e400
  // as text.
  Json value = Json::array({std::numeric_limits<double>::infinity(), std::nan("")});
  EXPECT_EQ(write_json(value).value(), "[\n    null,\n    null\n]");
}

TEST(JsonText, RefusesMalformedInputWithoutQuotingIt) {
  struct Case {
    std::string text;
    JsonError::Kind kind;
  };
  // A digit or minus commits the parser to a number, so [01] is InvalidNumber, but [+1] fails on
  // its first character. The string cases include unpaired surrogate escapes, a raw tab, a cut-off
  // UTF-8 sequence, an overlong one and a surrogate encoded in UTF-8.
  const Case cases[] = {
      {"", JsonError::Kind::UnexpectedEnd},
      {"   ", JsonError::Kind::UnexpectedEnd},
      {"{", JsonError::Kind::UnexpectedEnd},
      {"{\"a\":1,}", JsonError::Kind::UnexpectedCharacter},
      {"{\"a\" 1}", JsonError::Kind::UnexpectedCharacter},
      {"[1 2]", JsonError::Kind::UnexpectedCharacter},
      {"{} x", JsonError::Kind::TrailingCharacters},
      {"{}{}", JsonError::Kind::TrailingCharacters},
      {"[01]", JsonError::Kind::InvalidNumber},
      {"[1.]", JsonError::Kind::InvalidNumber},
      {"[-]", JsonError::Kind::InvalidNumber},
      {"[1e]", JsonError::Kind::InvalidNumber},
      {"[+1]", JsonError::Kind::UnexpectedCharacter},
      {"[NaN]", JsonError::Kind::UnexpectedCharacter},
      {"[tru]", JsonError::Kind::UnexpectedCharacter},
      {"[\"\\x\"]", JsonError::Kind::InvalidString},
      {"[\"\\ud800\"]", JsonError::Kind::InvalidString},
      {"[\"\\udc00\"]", JsonError::Kind::InvalidString},
      {"[\"\\ud800\\u0041\"]", JsonError::Kind::InvalidString},
      {"[\"\\u12G4\"]", JsonError::Kind::InvalidString},
      {"[\"a\tb\"]", JsonError::Kind::InvalidString},
      {"[\"\xC3\"]", JsonError::Kind::InvalidString},
      {"[\"\xC0\xAF\"]", JsonError::Kind::InvalidString},
      {"[\"\xED\xA0\x80\"]", JsonError::Kind::InvalidString},
      {"[\"\xFF\"]", JsonError::Kind::InvalidString},
      {"{\"secret-value\":}", JsonError::Kind::UnexpectedCharacter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, c.kind);
    // Matters for the last case, whose member name contains the word: error messages may end up in
    // logs, so they must not repeat the input.
    EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos);
  }
  // Lines and columns count from 1. On the second line two spaces, the quoted a, the colon and a
  // space fill columns 1 to 7, which puts x at 8.
  EXPECT_EQ(parse_json("{\n  \"a\": x}").error().message(),
            "unexpected character at line 2 column 8");
}

TEST(JsonText, NestingIsCappedAt128Levels) {
  // A depth of 2 gives "[[]]". The cap is inclusive: 128 levels parse and 129 do not.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(128)).has_value());
  auto too_deep = parse_json(nested(129));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, JsonError::Kind::TooDeep);
  // Far beyond the cap must fail cleanly rather than exhaust the stack.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).has_value());
}

TEST(JsonText, RepeatedKeysKeepFirstPositionAndLastValue) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // One early and one late key are repeated. Appending them instead of replacing would give 42
  // members, and moving them would upset the positions checked below.
  text += "\"k3\":\"x\",\"k30\":\"y\"}";
  const auto parsed = parse_json(text).value();
  const auto& members = parsed.get_ref<const Json::object_t&>();
  ASSERT_EQ(members.size(), 40u);
  EXPECT_EQ(members.begin()[0].first, "k0");
  EXPECT_EQ(members.begin()[3].first, "k3");
  EXPECT_EQ(members.begin()[3].second, "x");
  EXPECT_EQ(members.begin()[30].second, "y");
}

TEST(JsonText, WriterRefusesTextThatIsNotUtf8) {
  // Both a value and a member name are tried, since either could carry bad bytes into the file.
  EXPECT_FALSE(write_json(Json("\xFF")).has_value());
  EXPECT_FALSE(write_json(Json::object({{"\xC3", 1}})).has_value());
}

TEST(JsonText, EqualityIgnoresMemberOrderButNotNumberKind) {
  auto a = parse_json(R"({"a":1,"b":{"x":[1,2],"y":null}})").value();
  auto b = parse_json(R"({"b":{"y":null,"x":[1,2]},"a":1})").value();
  EXPECT_TRUE(json_equal(a, b));
  // 1 and 1.0 are written differently, so treating them as equal would hide a change to the file.
  EXPECT_FALSE(json_equal(parse_json("[1]").value(), parse_json("[1.0]").value()));
  EXPECT_TRUE(json_equal(Json(5), parse_json("5").value()));
  EXPECT_FALSE(json_equal(parse_json("[1,2]").value(), parse_json("[2,1]").value()));
  // No double holds 1e400, so equality also has to work for numbers kept as text.
  EXPECT_TRUE(json_equal(parse_json("[1e400]").value(), parse_json("[1e400]").value()));
}

}  // namespace
}  // namespace orvane::mgmt_client::config
