// The kit's services in one process: the management service (the organisation's logins and live
// maps), the rendezvous service, the relay server and coturn, all on the configured address.
// Their endpoints and the CA the devices trust go to the state folder. A FIFO "control" in the
// state folder takes one command a line, for faults and map changes while devices run:
//   reload                          re-read the configuration file; every map follows it
//   management down|up              stop or restart the management service (same port and CA)
//   rendezvous down|up              the same for the rendezvous service
//   relay down|up                   the same for the relay server (TLS, token checked)
//   coturn down|up                  kill coturn as a crash would, or start it again on its ports
// Each command answers on standard output with "control: COMMAND: done" or
// "control: COMMAND: failed: WHY".
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "cmd/devnet/config.h"

namespace orvane::devnet {

struct ServeOptions {
  std::filesystem::path state_dir;
  std::filesystem::path config_path;  // re-read on "reload"
  bool turn = true;   // start coturn
  bool relay = true;  // start the relay server
  std::size_t map_only_peers = 0;  // peers in every map that no device holds
  // With a name, the relay answers its clients under the instance address of that name
  // (relay_instance_url) instead of its dial URL, as one instance behind a shared name does.
  std::string relay_instance;
};

// A relay instance name is 1 to 32 of a-z, 0-9 and '-'.
bool is_relay_instance_name(std::string_view name);
// "rels://NAME.relay-instances.test"
std::string relay_instance_url(std::string_view name);

// Runs until `stop` becomes true; 0 on a clean stop.
int serve(const Config& config, const ServeOptions& options, const std::atomic<bool>& stop);

// The control commands serve understands (the words of one line).
bool is_control_command(const std::string& line);
// Sends one command to the services of `state_dir` through their FIFO; false with `error` set
// when no service reads it.
bool send_control(const std::filesystem::path& state_dir, const std::string& line,
                  std::string& error);

}  // namespace orvane::devnet
