// Lines that a remote party causes (its messages, its packets) are kept to a few per source and
// kind in each window, so that one sender cannot fill the log and push the service's own lines
// out of the log's rate limits. What a window held back is summed up in one line once the window
// has ended. The sources are the sender's choice, so the table is bounded too: past its cap,
// further sources share one entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "lib/async/clock.h"

namespace logging {

// Who caused a line: the limiter's key, and whether summaries may show it (a component whose
// lines never show peer keys hides it, and its summaries say "[redacted]").
struct LineSource {
  LineSource(std::string_view key) : key(key) {}    // NOLINT: shown by default
  LineSource(const std::string& key) : key(key) {}  // NOLINT
  LineSource(const char* key) : key(key) {}         // NOLINT
  std::string_view key;
  bool shown = true;
};
inline LineSource hidden(std::string_view key) {
  LineSource source(key);
  source.shown = false;
  return source;
}

class LineLimiter {
 public:
  struct Options {
    std::size_t lines_per_window = 3;
    async::Duration window = std::chrono::seconds(10);
    // Entries of (source, kind) tracked at once; the rest share one.
    std::size_t max_tracked = 256;
  };
  // The label of the entry shared by the sources past the cap.
  static constexpr std::string_view kFurtherSources = "further peers";
  // Sources are kept and shown cut to this many bytes.
  static constexpr std::size_t kMaxSourceBytes = 64;

  explicit LineLimiter(std::shared_ptr<async::Clock> clock, Options options);
  explicit LineLimiter(std::shared_ptr<async::Clock> clock);

  // Whether a line of `kind` caused by `source` may be written to `log` now; one held back is
  // counted for the summary, written to `log` at `level`. Summaries of windows that have ended
  // are written first.
  bool admit(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
             LineSource source, std::string_view kind);
  // Writes the summaries of the windows that have ended and forgets their entries.
  void flush();
  // Starts afresh with another clock and options; for tests.
  void restart(std::shared_ptr<async::Clock> clock, Options options);
  std::size_t tracked() const;

 private:
  struct Entry {
    std::string source;
    std::string kind;
    async::SteadyTime window_end;
    std::size_t written = 0;
    std::uint64_t dropped = 0;
    std::shared_ptr<spdlog::logger> log;
    spdlog::level::level_enum level = spdlog::level::info;
  };
  struct Summary {
    std::shared_ptr<spdlog::logger> log;
    spdlog::level::level_enum level;
    std::string text;
  };

  Entry& entry_for(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
                   LineSource source, std::string_view kind, async::SteadyTime now);
  // Moves the ended windows' summaries out; the caller writes them without the lock.
  void sweep(async::SteadyTime now, std::vector<Summary>& out);
  void summarise(const Entry& entry, std::vector<Summary>& out) const;
  static void write(const std::vector<Summary>& summaries);

  mutable std::mutex mutex_;
  std::shared_ptr<async::Clock> clock_;
  Options options_;
  std::unordered_map<std::string, Entry> entries_;
  std::optional<Entry> further_;
  async::SteadyTime next_sweep_ = async::SteadyTime::max();
};

// The process's limiter of lines caused by remote parties, on the system clock.
LineLimiter& remote_lines();

// Writes a line caused by `source` (a peer's key, say) unless its share of `kind` in this window
// is spent. Nothing is formatted nor counted for a level the logger does not write.
template <typename... Args>
void remote_note(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
                 LineSource source, std::string_view kind, fmt::format_string<Args...> format,
                 Args&&... args) {
  if (!log->should_log(level)) return;
  if (!remote_lines().admit(log, level, source, kind)) return;
  log->log(level, format, std::forward<Args>(args)...);
}

// The same, to spdlog's default logger; costs nothing more than its level check when the line
// is not written.
template <typename... Args>
void remote_note(spdlog::level::level_enum level, LineSource source, std::string_view kind,
                 fmt::format_string<Args...> format, Args&&... args) {
  if (!spdlog::default_logger_raw()->should_log(level)) return;
  const auto log = spdlog::default_logger();
  remote_note(log, level, source, kind, format, std::forward<Args>(args)...);
}

}  // namespace logging
