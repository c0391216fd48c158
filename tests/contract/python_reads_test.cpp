// Every JSON text we write is read by an independent JSON implementation, which writes it back
// with the same members in the same order.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/contract/fixtures.h"

namespace orvane::contract {
namespace {

constexpr const char* kCheck = R"(import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.rstrip("\n")
    again = json.dumps(json.loads(line), separators=(",", ":"), ensure_ascii=False)
    if again != line:
        print("differs:", line[:80]); sys.exit(1)
)";

TEST(PythonReads, EverythingWeWrite) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  char dir[] = "/tmp/contract-python-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string lines = std::string(dir) + "/lines.json";
  const std::string script = std::string(dir) + "/check.py";
  {
    std::ofstream out(lines);
    for (const auto& message : testing::everyMessageCase()) out << encodeJson(message) << '\n';
    for (const auto& reply : testing::everyReplyCase()) {
      out << encodeJson(reply) << '\n' << encodeJson(reply.legacyResponse()) << '\n';
    }
    std::ofstream(script) << kCheck;
  }
  int status = std::system(("python3 " + script + " " + lines).c_str());
  std::remove(lines.c_str());
  std::remove(script.c_str());
  rmdir(dir);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orvane::contract
