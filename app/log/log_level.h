// Levels and process kinds of the application's shared log file.
#pragma once

#include <optional>
#include <string_view>

namespace orvane::app {

enum class OrvaneLogLevel { debug, info, notice, error, fault };

// "debug", "info", "notice", "error", "fault".
std::string_view raw_value(OrvaneLogLevel level);
// Exactly the five raw texts, case-sensitive.
std::optional<OrvaneLogLevel> orvane_log_level(std::string_view raw);
// "DEBUG", "INFO", "NOTICE", "ERROR", "FAULT": the level as a file line carries it.
std::string_view file_text(OrvaneLogLevel level);

enum class OrvaneLogProcess { app, networkExtension };

// "app", "networkExtension".
std::string_view raw_value(OrvaneLogProcess process);
std::optional<OrvaneLogProcess> orvane_log_process(std::string_view raw);
// "app.log", "extension.log".
std::string_view file_name(OrvaneLogProcess process);

}  // namespace orvane::app
