// python3's strict UTF-8 decoder and ISO 8601 parser read every file the writer leaves, also
// after many threads rotated it and after invalid UTF-8 was logged.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/log/app_group_log.h"
#include "tests/support/temp_dir.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

// Arguments are the byte limit, the thread count and then the paths. An assert that fails makes
// python3 exit non-zero. A message "t3.17 ..." gives t=3 and n=17, and n must exceed the last
// number seen for thread 3. Gaps are accepted, because lines lost to rotation leave them. The
// default of -1 lets n=0 pass as the first line.
constexpr const char* kChecker = R"PY(
import sys, datetime, collections
limit = int(sys.argv[1]); threads = int(sys.argv[2]); paths = sys.argv[3:]
last = collections.defaultdict(lambda: -1)
for path in paths:
    data = open(path, 'rb').read()
    assert len(data) <= limit, (path, len(data))
    text = data.decode('utf-8', errors='strict')
    assert text.endswith('\n') or text == ''
    for line in text.split('\n')[:-1]:
        fields = line.split('\t')
        assert len(fields) == 4, line
        ts = fields[0]
        assert ts.endswith('Z') and len(ts) == 24, ts
        datetime.datetime.fromisoformat(ts[:-1] + '+00:00')
        if threads and fields[3].startswith('t'):
            t, n = fields[3].split(' ')[0][1:].split('.')
            t, n = int(t), int(n)
            assert n > last[t], (t, n, last[t])
            last[t] = n
print('ok')
)PY";

int run_checker(std::int64_t limit, int threads, const std::vector<fs::path>& files,
                const fs::path& dir) {
  const auto script = dir / "check.py";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before python3 opens it.
  std::ofstream(script) << kChecker;
  std::string cmd = "python3 " + script.string() + " " + std::to_string(limit) + " " +
                    std::to_string(threads);
  for (const auto& f : files) cmd += " " + f.string();
  return std::system(cmd.c_str());
}

TEST(AppLogFilesForPython, EightThreadsRotatingKeepEveryFileParseableAndInOrder) {
  support::TempDir tmp;
  AppGroupLogWriter writer;
  // 80,000 lines with a 24-byte timestamp alone come to about 1.9 MB, far over 64 KiB, so the
  // writer must rotate while the threads are appending.
  constexpr std::int64_t kLimit = 64 * 1024;
  writer.configure("g", OrvaneLogProcess::app, kLimit, tmp / "Logs");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&writer, t] {
      for (int n = 0; n < 10'000; ++n) {
        writer.append(OrvaneLogLevel::info, "Load",
                      "t" + std::to_string(t) + "." + std::to_string(n) + " \xC3\xA9t\xC3\xA9");
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto active = tmp / "Logs/app.log";
  // The backup holds older lines than the active file, so one pass over both, backup first,
  // sees each thread's lines in order.
  EXPECT_EQ(run_checker(kLimit, 8, {fs::path(active.string() + ".1"), active}, tmp.path()), 0);
}

TEST(AppLogFilesForPython, InvalidUtf8MessagesLeaveBothFilesValid) {
  support::TempDir tmp;
  AppGroupLogWriter writer;
  writer.configure("g", OrvaneLogProcess::app, 1024, tmp / "Logs");
  // In order: a byte that never occurs in UTF-8, a lead byte without its continuation, a cut
  // three-byte sequence, an encoded surrogate, a code point above U+10FFFF, and a cut four-byte
  // sequence behind text that alone exceeds the 1024-byte limit.
  const std::string bad[] = {"\xFF", "\xC3(", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                             std::string(1100, 'a') + "\xF0\x9F\x98"};
  for (int round = 0; round < 20; ++round) {
    for (const auto& m : bad) writer.append(OrvaneLogLevel::error, "C\xFF", m);
  }
  const auto active = tmp / "Logs/app.log";
  ASSERT_TRUE(fs::exists(active.string() + ".1"));
  // A thread count of 0 turns the order check off, since these messages carry no counters.
  EXPECT_EQ(run_checker(1024, 0, {fs::path(active.string() + ".1"), active}, tmp.path()), 0);
  EXPECT_TRUE(AppGroupLogWriter::readCombinedLog(active));
}

}  // namespace
}  // namespace orvane::app
