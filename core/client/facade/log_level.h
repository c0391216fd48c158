// The core's log level as the host sets it: one of six words, and at info or debug the TURN
// message component held at warn so its per-packet records do not flood the log.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/base/orvane_error.h"
#include "lib/log/log.h"

namespace orvane::facade {

// The logger category of the TURN client protocol component.
inline constexpr std::string_view kTurnLogCategory = "turn";

struct LogFilter {
  logging::Level level = logging::Level::Error;
  std::map<std::string, logging::Level, std::less<>> targets;
};

// Directives "level" or "target=level", comma separated; invalid pieces are skipped and an
// empty result is "error". Exactly "info" and "debug" gain the TURN rule.
LogFilter log_filter(std::string_view text);

// Makes sure the process logging state exists; idempotent.
void init_logging();

tl::expected<void, OrvaneError> set_log_level(std::string_view level);

// For tests: makes the logging state read as installed by the host.
void set_logging_host_owned_for_testing(bool host_owned);

}  // namespace orvane::facade
