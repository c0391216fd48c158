// The application's shared log file: one file per process kind in the "Logs" folder of the
// application-group container, kept under a byte limit by rotation into one ".1" backup.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/log/log_level.h"
#include "host/storage/app_groups.h"

namespace orvane::app {

// Where the log folder of an application group is found. Tests and the command line may pass
// their own containers; the default is the calling user's.
using ContainerLookup = std::function<std::optional<std::filesystem::path>(std::string_view)>;
ContainerLookup current_user_containers();

struct AppGroupLogPaths {
  static constexpr std::string_view directoryName = "Logs";

  struct Error {  // appGroupUnavailable
    std::string appGroupID;
    std::string description() const;
    friend bool operator==(const Error&, const Error&) = default;
  };

  static tl::expected<std::filesystem::path, Error> logsDirectory(
      std::string_view appGroupID, const ContainerLookup& containers = current_user_containers());
  static tl::expected<std::filesystem::path, Error> logFileURL(
      std::string_view appGroupID, OrvaneLogProcess process,
      const ContainerLookup& containers = current_user_containers());
  // The log files that exist now, "app.log" before "extension.log"; never the backups.
  static std::vector<std::filesystem::path> shareableLogURLs(
      std::string_view appGroupID, const ContainerLookup& containers = current_user_containers());
};

class AppGroupLogWriter {
 public:
  static constexpr std::int64_t defaultMaxFileBytes = 1'572'864;
  static constexpr std::int64_t minimumMaxFileBytes = 1'024;

  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit AppGroupLogWriter(WallClock clock = std::chrono::system_clock::now,
                             ContainerLookup containers = current_user_containers());

  // The process's writer, created on first use.
  static AppGroupLogWriter& shared();

  // Never reports failure: a group without a container leaves the writer unconfigured.
  void configure(std::string_view appGroupID, OrvaneLogProcess process,
                 std::int64_t maxFileBytes = defaultMaxFileBytes,
                 std::optional<std::filesystem::path> logsDirectoryOverride = std::nullopt);

  // Never reports failure: a line that cannot be written is dropped.
  void append(OrvaneLogLevel level, std::string_view category, std::string_view message);

  struct ReadLogError {
    enum class Kind { unreadable, invalidUTF8, empty };
    Kind kind;
    std::string segment;     // "backup" or "active"; empty for `empty`
    std::string underlying;  // the read failure's description, for `unreadable`
    friend bool operator==(const ReadLogError&, const ReadLogError&) = default;
  };

  // A log file and its backup as one text, oldest first. Takes no lock.
  static tl::expected<std::string, ReadLogError> readCombinedLog(const std::filesystem::path& file);

  // Cuts `text` to at most `maxBytes` bytes without splitting a UTF-8 sequence.
  static std::string truncateUTF8(std::string_view text, std::size_t maxBytes);

  bool configured() const;
  std::int64_t maxFileBytes() const;

 private:
  std::string format_line(OrvaneLogLevel level, std::string_view category,
                          std::string_view message) const;
  bool write_line(const std::filesystem::path& file, const std::string& line);

  WallClock clock_;
  ContainerLookup containers_;
  mutable std::mutex lock_;
  bool configured_ = false;
  std::optional<std::filesystem::path> logsDirectory_;
  std::optional<std::string> activeFileName_;
  std::int64_t maxFileBytes_ = defaultMaxFileBytes;
};

}  // namespace orvane::app
