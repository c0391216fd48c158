// The kit's services in one process: the management service (the organisation's logins and live
// maps), the rendezvous service, the relay server and coturn, all on the configured address.
// Their endpoints and the CA the devices trust go to the state folder.
#pragma once

#include <atomic>
#include <filesystem>

#include "cmd/devnet/config.h"

namespace orvane::devnet {

struct ServeOptions {
  std::filesystem::path state_dir;
  bool turn = true;   // start coturn
  bool relay = true;  // start the relay server
};

// Runs until `stop` becomes true; 0 on a clean stop.
int serve(const Config& config, const ServeOptions& options, const std::atomic<bool>& stop);

}  // namespace orvane::devnet
