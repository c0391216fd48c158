/*
 * Turns a level word into a filter and applies it to the process loggers. A word is trimmed,
 * lower-cased and checked, expanded into directives by log_filter, then set as the general level
 * followed by the per-target levels. The host-owned flag and the replacement lock are
 * process-wide, so a change affects every user of the logging library in the process.
 */
#include "core/client/facade/log_level.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace orvane::facade {
namespace {

std::atomic<bool> g_host_owned{false};

std::mutex& replacement_lock() {
  static std::mutex lock;
  return lock;
}

std::string trimmed_lower(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Text made of whitespace alone becomes empty, which accepted_level then refuses.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string out(text.substr(first, last - first + 1));
  for (auto& c : out) {
    // Just the ASCII letters are folded, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects trimmed lower-case text; "WARN" is refused here and passes in set_log_level because that
// normalises first.
std::optional<logging::Level> accepted_level(std::string_view word) {
  if (word == "trace") return logging::Level::Trace;
  if (word == "debug") return logging::Level::Debug;
  if (word == "info") return logging::Level::Info;
  if (word == "warn") return logging::Level::Warn;
  if (word == "error") return logging::Level::Error;
  if (word == "off") return logging::Level::Off;
  return std::nullopt;
}

}  // namespace

LogFilter log_filter(std::string_view text) {
  std::string directives(text);
  if (text == "info" || text == "debug") {
    // "info" becomes "info,turn=warn", while "warn" stays a single directive.
    directives = fmt::format("{},{}=warn", text, kTurnLogCategory);
  }
  LogFilter filter;
  bool any = false;
  std::string_view rest = directives;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // For "info,turn=warn" the first round takes "info" and leaves "turn=warn"; the second finds
    // no comma and empties the rest, which ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = accepted_level(piece)) {
        // With several bare levels the last valid one wins, as does the last level given for a
        // target.
        filter.level = *level;
        any = true;
      }
      continue;
    }
    const auto target = piece.substr(0, eq);
    auto level = accepted_level(piece.substr(eq + 1));
    if (target.empty() || !level) continue;
    filter.targets[std::string(target)] = *level;
    any = true;
  }
  if (!any) return LogFilter{};
  return filter;
}

void init_logging() {
  // The core's loggers write through lib/log, whose registry is the core's own; a first use
  // creates it with its defaults.
  static std::once_flag once;
  std::call_once(once, [] { (void)logging::logger("Core"); });
}

tl::expected<void, OrvaneError> set_log_level(std::string_view level) {
  const std::string word = trimmed_lower(level);
  // The word is checked before ownership, so a bad word gets the configuration error even when the
  // host owns logging.
  if (!accepted_level(word)) {
    return tl::unexpected(
        OrvaneError::Configuration("log level must be trace, debug, info, warn, error, or off"));
  }
  init_logging();
  if (g_host_owned.load()) {
    return tl::unexpected(OrvaneError::Session("process logging filter is owned by the host"));
  }
  // Held until all levels are set, so two concurrent changes cannot leave a mix of general and
  // target levels.
  std::lock_guard guard(replacement_lock());
  const LogFilter filter = log_filter(word);
  logging::set_level(filter.level);
  for (const auto& [target, target_level] : filter.targets) {
    // Our levels follow spdlog's order, "off" last.
    logging::logger(target)->set_level(
        static_cast<spdlog::level::level_enum>(static_cast<int>(target_level)));
  }
  return {};
}

void set_logging_host_owned_for_testing(bool host_owned) {
  g_host_owned.store(host_owned);
}

}  // namespace orvane::facade
