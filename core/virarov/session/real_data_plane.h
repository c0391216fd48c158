// The generation's data plane over the real runtime: the shared UDP socket prepared through the
// platform's protect hook, the lifecycle subsystems the engine actor drives, the shared state's
// statistic sources, and the I/O runtime with its data-plane thread and command pump.
#pragma once

#include "core/virarov/dataplane/pump/command_pump.h"
#include "core/virarov/dataplane/runtime/io_runtime.h"
#include "core/virarov/session/session.h"

namespace orvane::virarov::session {

struct RealDataPlaneOptions {
  // Where the command pump starts: the real pump unless a test hands in its own.
  dataplane::runtime::CommandPumpStarter pump = dataplane::command_pump_starter();
  // Builds the tunnel DNS components; the standard cells when empty.
  bool tunnel_dns = true;
};

DataPlaneFactory real_data_plane(RealDataPlaneOptions options = {});

}  // namespace orvane::virarov::session
