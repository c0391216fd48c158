/*
 * Keeps a size-limited log file in an application group's container and reads it back. Path lookup
 * turns a group id into a folder and a file; configure() stores that folder, the file name and the
 * limit in the writer, and append() does nothing until this has succeeded. Each append formats a
 * line, cuts it to the limit, and opens, perhaps rotates, writes and closes the file under the
 * writer's mutex. Reading is separate: it joins the backup and the active file and shares no state
 * with the writer.
 */
#include "app/log/app_group_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/utf8/utf8.h"

namespace orvane::app {

namespace fs = std::filesystem;

// The containers are looked up at each call of the returned function, not once when it is made.
ContainerLookup current_user_containers() {
  return [](std::string_view group) {
    return host::storage::AppGroupContainers::for_current_user().container_url(group);
  };
}

std::string AppGroupLogPaths::Error::description() const {
  return "app group container is unavailable: " + appGroupID;
}

tl::expected<fs::path, AppGroupLogPaths::Error> AppGroupLogPaths::logsDirectory(
    std::string_view appGroupID, const ContainerLookup& containers) {
  auto container = containers(appGroupID);
  // The error owns a copy of the id, since the view may not outlive the call.
  if (!container) return tl::unexpected(Error{std::string(appGroupID)});
  return *container / std::string(directoryName);
}

tl::expected<fs::path, AppGroupLogPaths::Error> AppGroupLogPaths::logFileURL(
    std::string_view appGroupID, OrvaneLogProcess process, const ContainerLookup& containers) {
  // The lambda runs only when the folder was found; otherwise the lookup error passes through
  // unchanged.
  return logsDirectory(appGroupID, containers).map([process](fs::path dir) {
    return dir / std::string(file_name(process));
  });
}

std::vector<fs::path> AppGroupLogPaths::shareableLogURLs(std::string_view appGroupID,
                                                         const ContainerLookup& containers) {
  std::vector<fs::path> found;
  for (auto process : {OrvaneLogProcess::app, OrvaneLogProcess::networkExtension}) {
    auto file = logFileURL(appGroupID, process, containers);
    std::error_code ec;
    // The error_code overload keeps exists() from throwing; a file whose check fails is left out
    // like one that is absent.
    if (file && fs::exists(*file, ec)) found.push_back(*file);
  }
  return found;
}

AppGroupLogWriter::AppGroupLogWriter(WallClock clock, ContainerLookup containers)
    : clock_(std::move(clock)), containers_(std::move(containers)) {}

AppGroupLogWriter& AppGroupLogWriter::shared() {
  // A function-local static is initialised once even when several threads arrive together. It uses
  // the default clock and container lookup and starts unconfigured.
  static AppGroupLogWriter writer;
  return writer;
}

void AppGroupLogWriter::configure(std::string_view appGroupID, OrvaneLogProcess process,
                                  std::int64_t maxFileBytes,
                                  std::optional<fs::path> logsDirectoryOverride) {
  std::lock_guard guard(lock_);
  fs::path dir;
  if (logsDirectoryOverride) {
    dir = std::move(*logsDirectoryOverride);
  } else {
    auto found = AppGroupLogPaths::logsDirectory(appGroupID, containers_);
    if (!found) {
      // The folder and file name of an earlier configure() stay in place, so this flag alone is
      // what stops append() from writing there.
      configured_ = false;
      return;
    }
    dir = std::move(*found);
  }
  logsDirectory_ = dir;
  activeFileName_ = std::string(file_name(process));
  // Raises small, zero or negative limits to the minimum: 100 becomes 1024.
  maxFileBytes_ = std::max(maxFileBytes, minimumMaxFileBytes);
  configured_ = true;
  std::error_code ignored;
  // A failure here is not reported; it shows up later as lines that append() cannot write.
  fs::create_directories(dir, ignored);
}

bool AppGroupLogWriter::configured() const {
  std::lock_guard guard(lock_);
  return configured_;
}

std::int64_t AppGroupLogWriter::maxFileBytes() const {
  std::lock_guard guard(lock_);
  return maxFileBytes_;
}

namespace {

// ISO 8601 in UTC with milliseconds, e.g. 2025-01-31T23:59:59.123Z.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 gives a negative remainder. For -1 ms,
  // secs is 0 and frac is -1; the correction makes them -1 and 999, which prints as
  // 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, frac);
  out.append(buf, static_cast<std::size_t>(n));
}

// Tabs separate the fields of a line, so a tab inside the text becomes a space. Working byte by
// byte cannot damage UTF-8, because the bytes of a multi-byte character are never in the ASCII
// range.
void append_replacing(std::string& out, std::string_view text, bool line_feeds_too) {
  for (char c : text) {
    out.push_back(c == '\t' || (line_feeds_too && c == '\n') ? ' ' : c);
  }
}

}  // namespace

std::string AppGroupLogWriter::format_line(OrvaneLogLevel level, std::string_view category,
                                           std::string_view message) const {
  // Text from elsewhere in the process may not be UTF-8; the file always is, so the cut below
  // only ever drops a whole trailing character.
  const std::string valid_category = utf8::make_valid(category);
  const std::string valid_message = utf8::make_valid(message);
  std::string line;
  // The 40 covers the fixed parts: 24 bytes of timestamp, a level of up to 6, and 5 for tabs and
  // brackets, 35 in all.
  line.reserve(40 + valid_category.size() + valid_message.size());
  append_timestamp(line, clock_());
  line.push_back('\t');
  line.append(file_text(level));
  line.append("\t[");
  append_replacing(line, valid_category, false);
  line.append("]\t");
  append_replacing(line, valid_message, true);
  return line;
}

// Drops bytes from the end until the rest is valid: "aé" takes 3 bytes, so a limit of 2 leaves
// "a". In text that is invalid further forward, the cut would go back to before the bad byte, so
// format_line() repairs its input first. Text within the limit is returned unchecked.
std::string AppGroupLogWriter::truncateUTF8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string_view kept = text.substr(0, maxBytes);
  while (!kept.empty() && !utf8::is_valid(kept)) kept.remove_suffix(1);
  return std::string(kept);
}

// One open and fstat per line stands in for a stat then an open: the same rotation decision,
// one system call fewer. No descriptor outlives the append.
bool AppGroupLogWriter::write_line(const fs::path& file, const std::string& line) {
  // Counts the line feed, which is not part of the line yet.
  const auto n = static_cast<std::int64_t>(line.size()) + 1;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    // A line that fits exactly does not rotate: with a limit of 1024 and 1000 bytes in the file, a
    // 23-byte line plus its line feed still goes in, while a 24-byte line starts a new file.
    if (static_cast<std::int64_t>(st.st_size) + n > maxFileBytes_) {
      ::close(fd);
      // Marks the file as needing to be created again below, once the full one has been renamed.
      fd = -1;
      const fs::path backup = file.string() + ".1";
      // rename replaces an existing backup in one step.
      if (::rename(file.c_str(), backup.c_str()) != 0) return false;
    }
  } else if (errno != ENOENT) {
    // Only a missing file leads on to creation; other open errors drop the line.
    return false;
  }
  if (fd < 0) {
    // Without O_EXCL, a file that another process has created in the meantime is simply opened and
    // appended to.
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
  }
  // Line and line feed share one buffer, so they normally go out in a single write; the loop
  // handles short writes and interrupted calls.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ::close(fd);
  return ok;
}

void AppGroupLogWriter::append(OrvaneLogLevel level, std::string_view category,
                               std::string_view message) {
  // Held until the line is written, so threads using this writer cannot interleave the size check,
  // the rename and the write.
  std::lock_guard guard(lock_);
  if (!configured_ || !logsDirectory_ || !activeFileName_) return;
  const fs::path file = *logsDirectory_ / *activeFileName_;
  // Leaves one byte for the line feed: a limit of 1024 allows 1023 bytes of text, so even the
  // longest line fits into a fresh file.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxFileBytes_ - 1, 1));
  const std::string line = truncateUTF8(format_line(level, category, message), limit);
  write_line(file, line);
}

namespace {

using ReadLogError = AppGroupLogWriter::ReadLogError;

// Reads one segment; nothing when the file does not exist.
tl::expected<std::optional<std::string>, ReadLogError> read_segment(const fs::path& path,
                                                                    const char* segment) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return tl::unexpected(ReadLogError{ReadLogError::Kind::unreadable, segment, std::strerror(errno)});
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(ReadLogError{ReadLogError::Kind::unreadable, segment, std::strerror(err)});
    }
    if (r == 0) break;
    bytes.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  if (bytes.empty()) return std::optional<std::string>(std::string());
  if (!utf8::is_valid(bytes)) {
    return tl::unexpected(ReadLogError{ReadLogError::Kind::invalidUTF8, segment, {}});
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

tl::expected<std::string, ReadLogError> AppGroupLogWriter::readCombinedLog(const fs::path& file) {
  std::vector<std::string> segments;
  // The backup holds the older lines, so it is read first. A missing or empty segment is skipped,
  // but a read or UTF-8 error in either one fails the whole call.
  for (const auto& [path, name] : {std::pair{fs::path(file.string() + ".1"), "backup"},
                                   std::pair{file, "active"}}) {
    auto read = read_segment(path, name);
    if (!read) return tl::unexpected(read.error());
    if (*read && !(*read)->empty()) segments.push_back(std::move(**read));
  }
  if (segments.empty()) return tl::unexpected(ReadLogError{ReadLogError::Kind::empty, {}, {}});
  if (segments.size() == 1) return std::move(segments[0]);
  std::string combined = std::move(segments[0]);
  // Keeps an unterminated last line of the backup from running into the first active line. back()
  // is valid because empty segments were never stored.
  if (combined.back() != '\n') combined.push_back('\n');
  combined.append(segments[1]);
  return combined;
}

}  // namespace orvane::app
