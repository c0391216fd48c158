// The core's records as the provider side carries them: the generated ones (one interface
// description writes both sides of the boundary), under a short name. Header only: code that
// only carries records does not link the core.
#pragma once

#include "platform/core_api/api_types.h"

namespace orvane::provider {
namespace api = ::orvane::core_api;
}  // namespace orvane::provider
