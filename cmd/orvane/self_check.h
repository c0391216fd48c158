#pragma once

namespace orvane::cmd {

// Runs each built part once and prints one line per step; true when every step passed.
bool run_self_check();

}  // namespace orvane::cmd
