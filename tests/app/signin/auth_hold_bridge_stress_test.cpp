/*
 * Runs the shared bridge stress routine with 10,000 as its argument.
 */
#include "tests/app/signin/bridge_stress.h"

namespace orvane::app::testing {
namespace {

TEST(BridgeStress, EveryWaitResumesExactlyOnce) { runBridgeStress(10'000); }

}  // namespace
}  // namespace orvane::app::testing
