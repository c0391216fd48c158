// The core seam over the core library: every call forwards to one binding call, and a thrown
// OrvaneError becomes a CoreError with its case name and message.
#pragma once

#include <memory>

#include "platform/orchestrator/core_seam.h"

namespace orvane::provider {

std::shared_ptr<CoreFactory> makeRealCoreFactory();

}  // namespace orvane::provider
