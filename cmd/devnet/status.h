// The status table of the devices in a state folder, as a person wants to read it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/devnet/config.h"

namespace orvane::devnet {

// A status file older than this no longer speaks for a running device: every runner rewrites its
// file at least every few seconds while it runs.
inline constexpr std::int64_t kStatusStaleAfterMs = 15000;

// The state a device is shown in: the file's own, or "not running" when the file was left by a
// runner that is gone (its process no longer exists, or the file is stale) without writing
// "Stopped".
std::string shown_state(const std::string& state, std::int64_t written_ms, std::int64_t now_ms,
                        bool runner_alive);

// Prints one block per device-*.json; false when there is none or one does not parse.
bool print_status(const std::filesystem::path& state_dir, std::FILE* out);

// Regular files under `dirs` (recursively, symlinks not followed) that contain any secret of
// the configuration; the configuration file itself is skipped.
std::vector<std::filesystem::path> files_holding_secrets(
    const Config& config, const std::vector<std::filesystem::path>& dirs,
    const std::filesystem::path& skip = {});

}  // namespace orvane::devnet
