// One device of the local organisation: the core's connected session runner with the real data
// plane and command pump, in the calling process's network namespace, its tunnel on a real TUN
// through the host's tunnel applier. It writes what it sees to a status file until stopped.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "cmd/devnet/config.h"

namespace orvane::devnet {

struct DeviceOptions {
  std::string name;
  std::filesystem::path state_dir;  // holds services.json and the CA; gets device-NAME.json
  // Enrol with this setup key content instead of the device's own (tests of refusals).
  std::optional<std::string> setup_key_override;
};

// Runs until `stop` becomes true or the session ends by itself; 0 on a clean stop.
int run_device(const Config& config, const DeviceOptions& options, const std::atomic<bool>& stop);

}  // namespace orvane::devnet
