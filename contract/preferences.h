// Engine preferences and the vocabulary of the engine's log level.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "contract/codec.h"
#include "contract/enum_text.h"

namespace orvane::contract {

// A new switch joins the defaulted equality by itself, but not the JSON: both readJson and
// writeJson list the switches one by one.
struct AdvancedPrefsDTO {
  bool blockInbound = false;
  bool disableDns = false;
  bool disableClientRoutes = false;
  bool disableServerRoutes = false;
  bool disableFirewall = false;
  bool serverSshAllowed = false;
  bool rosenpassEnabled = false;
  bool rosenpassPermissive = false;
  bool lazyConnectionEnabled = false;

  bool operator==(const AdvancedPrefsDTO&) const = default;
};

struct PreferencesSnapshotDTO {
  AdvancedPrefsDTO committed;
  // The same type as committed, so the two sets can be compared directly once this one is known to
  // be present.
  std::optional<AdvancedPrefsDTO> applied;
  bool preSharedKeySet = false;
  std::string managementUrl;
  std::string adminUrl;

  bool operator==(const PreferencesSnapshotDTO&) const = default;
};

// The order counts: the names and the display titles below are both matched to these values by
// position.
enum class EngineLogLevel { error, warn, info, debug, trace };

template <>
struct EnumText<EngineLogLevel> {
  static constexpr std::array<std::string_view, 5> names{"error", "warn", "info", "debug", "trace"};
};

// The level's static members; `default` is a keyword of the language.
struct EngineLogLevels {
  static constexpr EngineLogLevel defaultLevel = EngineLogLevel::info;
  static constexpr std::string_view appGroupDefaultsKey = "orvane.engineLogLevel";
  static constexpr auto allCases = contract::allCases<EngineLogLevel>();

  // Turns a stored text back into a level: exact match, otherwise the default.
  static constexpr EngineLogLevel resolved(std::optional<std::string_view> from) {
    if (!from) return defaultLevel;
    // "trace" gives trace, while a text that names no level, such as "verbose", gives info.
    return enumFromRaw<EngineLogLevel>(*from).value_or(defaultLevel);
  }
};

// Uses the level's number as the index, so warn, number 1, gives "Warn". The index is not checked,
// so a new level needs its title here. The returned view points at a string literal and stays
// valid after the call.
constexpr std::string_view displayTitle(EngineLogLevel level) {
  constexpr std::array<std::string_view, 5> titles{"Error", "Warn", "Info", "Debug", "Trace"};
  return titles[static_cast<std::size_t>(level)];
}

ORVANE_CONTRACT_DECLARE_JSON(AdvancedPrefsDTO)
ORVANE_CONTRACT_DECLARE_JSON(PreferencesSnapshotDTO)
ORVANE_CONTRACT_DECLARE_JSON(EngineLogLevel)

}  // namespace orvane::contract
