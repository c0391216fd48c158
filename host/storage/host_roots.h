// Every host path of one device sits under two roots, so several devices can run on one machine
// (one per network namespace) without sharing sockets, counters, containers or keychains.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::host {

struct HostRoots {
  // Sockets and notification counters: lost at reboot, as their users expect.
  std::filesystem::path run = "/run/orvane";
  // Containers, app-group folders, keychain items: kept across restarts.
  std::filesystem::path state = "/var/lib/orvane";

  // The defaults, or the folders named by ORVANE_RUN_ROOT and ORVANE_STATE_ROOT when set to an
  // absolute path (the local test organisation gives each device its own pair).
  static HostRoots from_environment();

  // Each root judged before anything is made in it: whoever may write a root may plant the
  // folders the device keeps its setup and channel in (the configurations' folder, whose owner
  // may change the setup, among them), so a root of another user's, or that its group or others
  // may write, is refused in a sentence naming it and the `chown`/`chmod` that mend it. With
  // `make_missing` (the provider), a missing root is made: the state root 0700, the run root 0755.
  // A root that is missing or that this user may not look at is otherwise left to the step that
  // needs it, which names the refusal.
  std::optional<std::string> unsound(bool make_missing) const;
};

}  // namespace orvane::host
