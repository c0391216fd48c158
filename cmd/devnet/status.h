// The status table of the devices in a state folder, as a person wants to read it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <vector>

#include "cmd/devnet/config.h"

namespace orvane::devnet {

// Prints one block per device-*.json; false when there is none or one does not parse.
bool print_status(const std::filesystem::path& state_dir, std::FILE* out);

// Regular files under `dirs` (recursively, symlinks not followed) that contain any secret of
// the configuration; the configuration file itself is skipped.
std::vector<std::filesystem::path> files_holding_secrets(
    const Config& config, const std::vector<std::filesystem::path>& dirs,
    const std::filesystem::path& skip = {});

}  // namespace orvane::devnet
