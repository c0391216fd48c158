// Every host path of one device sits under two roots, so several devices can run on one machine
// (one per network namespace) without sharing sockets, counters, containers or keychains.
#pragma once

#include <filesystem>

namespace orvane::host {

struct HostRoots {
  // Sockets and notification counters: lost at reboot, as their users expect.
  std::filesystem::path run = "/run/orvane";
  // Containers, app-group folders, keychain items: kept across restarts.
  std::filesystem::path state = "/var/lib/orvane";

  // The defaults, or the folders named by ORVANE_RUN_ROOT and ORVANE_STATE_ROOT when set to an
  // absolute path (the local test organisation gives each device its own pair).
  static HostRoots from_environment();
};

}  // namespace orvane::host
