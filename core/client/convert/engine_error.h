// The engine's error as the core API's error, for facade operations that forward it.
#pragma once

#include "core/base/orvane_error.h"
#include "core/virarov/model/events/error.h"

namespace orvane::convert {

OrvaneError to_api(virarov::model::error::Error&& error);

}  // namespace orvane::convert
