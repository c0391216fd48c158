// One device of the local organisation, in the calling process's network namespace, writing what
// it sees to a status file until stopped. It runs either the core's connected session runner
// in-process (real data plane and command pump, tunnel on a real TUN through the host's tunnel
// applier), or the test build of the provider process, driven through the app's command line as
// a user's machine drives it (the configuration's "device_runner").
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/devnet/config.h"

namespace orvane::devnet {

struct DeviceOptions {
  std::string name;
  std::filesystem::path state_dir;  // holds services.json and the CA; gets device-NAME.json
  // Enrol with this setup key content instead of the device's own (tests of refusals).
  std::optional<std::string> setup_key_override;
  // A misbehaving device, for tests of its peers: every offer and answer it sends carries a
  // ufrag of this many characters in place of its own (session runner only; 0: its own).
  std::size_t offer_ufrag_chars = 0;
  // Provider runner: a provider that ended on its own after a stop (status 0) is started again
  // idle, as a system keeps the provider at hand for any member of the channel's group to start;
  // otherwise every provider started is brought up at once with the runner's own `orvane up`.
  bool idle_after_stop = false;
  // Provider runner: the channel is held as a service manager holds it (socket activation): no
  // provider runs until something connects, one that ends is not started again by the runner,
  // and the next connection (the runner's own look, or any user's command) starts the next.
  // The runner brings the device up once at its start with its own `orvane up`.
  bool service_manager = false;
  // Provider runner: the group the provider's channel is opened to (default: "orvane" where it
  // exists, else this user's own group); a test's members belong to it.
  std::string channel_group;
  // Its first this many offers and answers are padded past the stream cap of their receivers,
  // who drop them; the rest go as they are (session runner only).
  std::size_t oversized_signals = 0;
};

// Runs until `stop` becomes true or the session ends by itself; 0 on a clean stop.
// With the provider runner, the provider and the command line must have been built beside this
// program (the build tree's layout); a provider that ends unasked is started again.
int run_device(const Config& config, const DeviceOptions& options, const std::atomic<bool>& stop);

// Undoes, in the calling process's network namespace, what device runners of `config` that were
// killed there left (their routing masquerade table and forwarding setting); the names of the
// devices cleaned up.
std::vector<std::string> clean_router_leftovers(const Config& config,
                                                const std::filesystem::path& state_dir);

}  // namespace orvane::devnet
