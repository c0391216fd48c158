// Process logging: one logger per category, a level filter changeable at run time (default
// "info"), text to standard output and a syslog sink standing in for the unified system log.
// Secrets never reach a sink in the clear: include "lib/log/redacted.h" where values are logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "lib/log/redacted.h"

namespace logging {

enum class Level { Trace, Debug, Info, Warn, Error, Critical, Off };

// "trace", "debug", "info", "warn" (or "warning"), "error", "critical", "off"; case-insensitive.
std::optional<Level> parse_level(std::string_view text);
std::string_view to_string(Level level);

struct Options {
  // The syslog identity, standing in for the unified log's subsystem.
  std::string subsystem = "Orvane";
  bool to_stdout = true;
  bool to_syslog = true;
  Level level = Level::Info;
  // Further sinks, e.g. a file or a test's capture.
  std::vector<spdlog::sink_ptr> extra_sinks;
};

// Replaces the sinks of every logger, present and future, and sets the level. Without a call,
// loggers write to standard output at "info".
void init(Options options);

// The logger of `category` ("Core", "Provider", ...), created on first use.
std::shared_ptr<spdlog::logger> logger(std::string_view category);

// A value that came from outside (a request's text, a file) as a log line may show it: every
// byte that is not part of well-formed UTF-8, and every byte of a character that disturbs a
// terminal or is shown as nothing (utf8::disturbs_display: controls, directional formatting,
// line and paragraph separators, zero-width, invisible and tag characters), escaped as \xNN, so
// it stays on its one line, in its order, and cannot pass for another; cut after at most `max`
// bytes of the input (never within a character) with the full length noted.
std::string outside(std::string_view text, std::size_t max = 64);

// The level of every logger, now and for loggers created later.
void set_level(Level level);
Level level();

}  // namespace logging
