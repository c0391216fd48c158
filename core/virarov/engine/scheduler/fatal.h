// Ends the process with a message: exhausted counters and broken invariants of the engine's
// callback machinery, which no caller could recover from.
#pragma once

#include <string_view>

namespace orvane::virarov::engine {

[[noreturn]] void fatal(std::string_view message);

}  // namespace orvane::virarov::engine
