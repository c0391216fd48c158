/*
 * Checks the log file writer, the reader that joins a log with its backup, and the lookup of log
 * paths in a group container. The writer takes its clock and container lookup as arguments, so
 * with a fixed time the tests can compare whole lines and exact byte counts. configure() has to
 * find a folder before append() writes anything; from there a line is sanitised, cut to fit and
 * appended, with the old file moved to ".1" when the limit would be passed. The reading tests
 * plant files directly and don't use a writer.
 */
#include "app/log/app_group_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so sizes and invalid UTF-8 can be compared. A file that
// can't be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// 2025-01-31T23:59:59.123Z
std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1738367999123));
}

// The order of members matters: logs is built from tmp. The lookup captures this, so a copied or
// moved Fixture would still point at the first one.
struct Fixture {
  support::TempDir tmp;
  fs::path logs = tmp / "Logs";
  // Only "group.known" has a container; any other id stands for a group the app has no access to.
  AppGroupLogWriter writer{fixed_time, [this](std::string_view id) -> std::optional<fs::path> {
                             if (id == "group.known") return tmp.path();
                             return std::nullopt;
                           }};
  fs::path file() const { return logs / "app.log"; }
};

// The text form of a process is not its file name: networkExtension is the accepted text and
// extension.log the file, so "extension" is refused.
TEST(LogLevels, RawTextsAreExactAndCaseSensitive) {
  EXPECT_EQ(orvane_log_level("notice"), OrvaneLogLevel::notice);
  EXPECT_EQ(orvane_log_level("Notice"), std::nullopt);
  EXPECT_EQ(orvane_log_level("warning"), std::nullopt);
  EXPECT_EQ(file_text(OrvaneLogLevel::fault), "FAULT");
  EXPECT_EQ(orvane_log_process("networkExtension"), OrvaneLogProcess::networkExtension);
  EXPECT_EQ(orvane_log_process("extension"), std::nullopt);
  EXPECT_EQ(file_name(OrvaneLogProcess::networkExtension), "extension.log");
}

TEST(AppGroupLogWriter, WritesNothingBeforeConfigureAndAnUnknownGroupUnconfigures) {
  Fixture f;
  f.writer.append(OrvaneLogLevel::info, "Cat", "before");
  EXPECT_FALSE(fs::exists(f.file()));

  f.writer.configure("group.known", OrvaneLogProcess::app);
  EXPECT_TRUE(f.writer.configured());
  // configure() creates the folder itself; the log file appears only with the first line.
  EXPECT_TRUE(fs::is_directory(f.logs));
  // A failed lookup clears the earlier setup instead of keeping it, so later lines are not sent to
  // the previous group's folder.
  f.writer.configure("group.unknown", OrvaneLogProcess::app);
  EXPECT_FALSE(f.writer.configured());
  f.writer.append(OrvaneLogLevel::info, "Cat", "after");
  EXPECT_FALSE(fs::exists(f.file()));
}

TEST(AppGroupLogWriter, LimitIsNeverBelow1024) {
  // Smaller, zero and negative limits are raised to 1024; a value at or above that is kept as
  // asked.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1024}, {-5, 1024}, {1000, 1024}, {1024, 1024}, {4096, 4096}};
  for (auto [asked, stored] : cases) {
    Fixture f;
    f.writer.configure("group.known", OrvaneLogProcess::app, asked);
    EXPECT_EQ(f.writer.maxFileBytes(), stored) << asked;
  }
}

TEST(AppGroupLogWriter, LineFormatAndSanitising) {
  Fixture f;
  // The folder is passed in directly, so it doesn't matter that the lookup knows no group "g".
  f.writer.configure("g", OrvaneLogProcess::app, 4096, f.logs);
  f.writer.append(OrvaneLogLevel::notice, "Auth\tSession", "a\tb\nc");
  f.writer.append(OrvaneLogLevel::debug, "Line\nFeed", "");
  // Tabs separate the fields, so a tab in the category or message becomes a space, and so does a
  // line feed in the message. A line feed in the category is kept, so that entry spans two lines
  // of the file. An empty message still leaves its separating tab.
  EXPECT_EQ(read_file(f.file()),
            "2025-01-31T23:59:59.123Z\tNOTICE\t[Auth Session]\ta b c\n"
            "2025-01-31T23:59:59.123Z\tDEBUG\t[Line\nFeed]\t\n");
}

// The 1024-byte limit includes the line feed, which leaves 1023 bytes for the line. The prefix
// takes 34 bytes and 987 x's bring it to 1021; the next character needs three more, one too many.
// It is dropped whole, and none of the y's after it move up to fill the gap.
TEST(AppGroupLogWriter, LongLinesAreCutOnACharacterBoundary) {
  Fixture f;
  f.writer.configure("g", OrvaneLogProcess::app, 1024, f.logs);
  const std::string prefix = "2025-01-31T23:59:59.123Z\tINFO\t[C]\t";
  // A three-byte character starting at byte 1021 would end at byte 1024: left out whole.
  std::string message(1021 - prefix.size(), 'x');
  message += "\xE2\x82\xAC";  // €
  message += std::string(5000, 'y');
  f.writer.append(OrvaneLogLevel::info, "C", message);
  const auto text = read_file(f.file());
  ASSERT_EQ(text.size(), 1022u);  // 1021 bytes of line + the line feed
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\xE2"), std::string::npos);

  // "ab" plus a three-byte character is 5 bytes: a limit of 4 drops the character and 5 keeps it.
  // If not even the first character fits, the result is empty.
  EXPECT_EQ(AppGroupLogWriter::truncateUTF8("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(AppGroupLogWriter::truncateUTF8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(AppGroupLogWriter::truncateUTF8("\xE2\x82\xAC", 2), "");
}

TEST(AppGroupLogWriter, RotatesOnlyWhenTheLimitWouldBePassed) {
  const std::string line_prefix = "2025-01-31T23:59:59.123Z\tINFO\t[C]\t";
  const std::string next = line_prefix + "next\n";
  // The new line is 39 bytes. With extra 0 the file holds 4057, so the total is exactly 4096 and
  // the line is appended. With extra 1 it would be 4097, so the file is rotated first.
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Fixture f;
    f.writer.configure("g", OrvaneLogProcess::app, 4096, f.logs);
    fs::create_directories(f.logs);
    write_file(f.file(), std::string(4096 - next.size() + extra, 'o'));
    write_file(f.file().string() + ".1", "old backup\n");
    f.writer.append(OrvaneLogLevel::info, "C", "next");
    if (extra == 0) {
      EXPECT_EQ(fs::file_size(f.file()), 4096u);
      EXPECT_EQ(read_file(f.file().string() + ".1"), "old backup\n");
    } else {
      EXPECT_EQ(read_file(f.file()), next);
      // The backup now holds the 4058 bytes of the former active file: rotation replaces the old
      // backup, so just one generation is kept.
      EXPECT_EQ(fs::file_size(f.file().string() + ".1"), 4096u - next.size() + 1);
    }
  }
}

TEST(AppGroupLogWriter, ReadCombinedLogCases) {
  using Kind = AppGroupLogWriter::ReadLogError::Kind;
  struct Case {
    const char* name;
    // Unset means the file isn't created at all, while "" creates an empty one; both must read as
    // no content.
    std::optional<std::string> backup, active;
    std::optional<std::string> text;
    std::optional<AppGroupLogWriter::ReadLogError> error;
  };
  // The backup holds the older lines, so it comes first. If it lacks a final line feed, one is
  // added so that "b1" and "a1" don't run together. Invalid UTF-8 in either file fails the whole
  // read and names the file at fault, even when the other one is fine.
  const Case cases[] = {
      {"neither", {}, {}, {}, {{Kind::empty, "", ""}}},
      {"both empty", "", "", {}, {{Kind::empty, "", ""}}},
      {"backup only", "b1\n", {}, "b1\n", {}},
      {"active only", {}, "a1\n", "a1\n", {}},
      {"joined", "b1\n", "a1\n", "b1\na1\n", {}},
      {"backup without final line feed", "b1", "a1\n", "b1\na1\n", {}},
      {"bad backup", "b\xFF\n", "a1\n", {}, {{Kind::invalidUTF8, "backup", ""}}},
      {"bad active", "b1\n", "\xC3(", {}, {{Kind::invalidUTF8, "active", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir tmp;
    const auto file = tmp / "app.log";
    if (c.backup) write_file(file.string() + ".1", *c.backup);
    if (c.active) write_file(file, *c.active);
    auto got = AppGroupLogWriter::readCombinedLog(file);
    if (c.text) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

TEST(AppGroupLogWriter, AnUnreadableBackupIsReportedBeforeTheActiveFile) {
  support::TempDir tmp;
  const auto file = tmp / "app.log";
  fs::create_directory(file.string() + ".1");  // reads fail with EISDIR
  // The active file is invalid too, so the error shows which file was looked at first.
  write_file(file, "\xFF");
  auto got = AppGroupLogWriter::readCombinedLog(file);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AppGroupLogWriter::ReadLogError::Kind::unreadable);
  EXPECT_EQ(got.error().segment, "backup");
  EXPECT_FALSE(got.error().underlying.empty());
}

TEST(AppGroupLogPaths, LooksUpTheContainerAndListsOnlyExistingFiles) {
  support::TempDir tmp;
  ContainerLookup lookup = [&](std::string_view id) -> std::optional<fs::path> {
    if (id == "group.known") return tmp.path();
    return std::nullopt;
  };
  // The path is worked out from the container alone; the file doesn't exist yet.
  EXPECT_EQ(AppGroupLogPaths::logFileURL("group.known", OrvaneLogProcess::networkExtension, lookup),
            tmp / "Logs/extension.log");
  auto missing = AppGroupLogPaths::logsDirectory("group.other", lookup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppGroupLogPaths::Error{"group.other"});
  // The list has no way to report an error, so an unknown group gives an empty one.
  EXPECT_TRUE(AppGroupLogPaths::shareableLogURLs("group.other", lookup).empty());

  fs::create_directories(tmp / "Logs");
  EXPECT_TRUE(AppGroupLogPaths::shareableLogURLs("group.known", lookup).empty());
  write_file(tmp / "Logs/extension.log", "e\n");
  // The backup is not listed, even while there is no active app.log.
  write_file(tmp / "Logs/app.log.1", "b\n");
  EXPECT_EQ(AppGroupLogPaths::shareableLogURLs("group.known", lookup),
            std::vector<fs::path>{tmp / "Logs/extension.log"});
  // Created last but listed first: the order is fixed, app before extension, and doesn't follow
  // creation.
  write_file(tmp / "Logs/app.log", "a\n");
  EXPECT_EQ(AppGroupLogPaths::shareableLogURLs("group.known", lookup),
            (std::vector<fs::path>{tmp / "Logs/app.log", tmp / "Logs/extension.log"}));
}

TEST(AppGroupLogWriter, ARemovedFolderDropsLinesUntilTheNextConfigure) {
  Fixture f;
  f.writer.configure("group.known", OrvaneLogProcess::app);
  f.writer.append(OrvaneLogLevel::info, "C", "one");
  fs::remove_all(f.logs);
  // append() doesn't bring the folder back; the line is lost without an error, and only
  // configure() creates the folder again.
  f.writer.append(OrvaneLogLevel::info, "C", "dropped");
  EXPECT_FALSE(fs::exists(f.logs));
  f.writer.configure("group.known", OrvaneLogProcess::app);
  f.writer.append(OrvaneLogLevel::info, "C", "three");
  EXPECT_EQ(read_file(f.file()), "2025-01-31T23:59:59.123Z\tINFO\t[C]\tthree\n");
}

}  // namespace
}  // namespace orvane::app
