/*
 * Maps log levels and process kinds to their texts and back. Levels go through tables indexed by
 * enumerator value, while process kinds are compared directly.
 */
#include "app/log/log_level.h"

#include <array>
#include <utility>

namespace orvane::app {

namespace {
// raw_value() uses the enumerator's value as the index, so the rows must stay in the enum's order;
// a new level needs a row here and in kFileTexts.
constexpr std::array<std::pair<OrvaneLogLevel, std::string_view>, 5> kLevels{{
    {OrvaneLogLevel::debug, "debug"},
    {OrvaneLogLevel::info, "info"},
    {OrvaneLogLevel::notice, "notice"},
    {OrvaneLogLevel::error, "error"},
    {OrvaneLogLevel::fault, "fault"},
}};
constexpr std::array<std::string_view, 5> kFileTexts{"DEBUG", "INFO", "NOTICE", "ERROR", "FAULT"};
}  // namespace

std::string_view raw_value(OrvaneLogLevel level) { return kLevels[static_cast<int>(level)].second; }

// A text that matches no row, such as "Debug", gives nullopt and no fallback level.
std::optional<OrvaneLogLevel> orvane_log_level(std::string_view raw) {
  for (const auto& [level, text] : kLevels) {
    if (text == raw) return level;
  }
  return std::nullopt;
}

std::string_view file_text(OrvaneLogLevel level) { return kFileTexts[static_cast<int>(level)]; }

std::string_view raw_value(OrvaneLogProcess process) {
  return process == OrvaneLogProcess::app ? "app" : "networkExtension";
}

std::optional<OrvaneLogProcess> orvane_log_process(std::string_view raw) {
  if (raw == "app") return OrvaneLogProcess::app;
  if (raw == "networkExtension") return OrvaneLogProcess::networkExtension;
  return std::nullopt;
}

std::string_view file_name(OrvaneLogProcess process) {
  return process == OrvaneLogProcess::app ? "app.log" : "extension.log";
}

}  // namespace orvane::app
