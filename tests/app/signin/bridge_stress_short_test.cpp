// A short run of the bridge's interleaving stress, quick enough for the thread sanitizer.
#include "tests/app/signin/bridge_stress.h"

namespace orvane::app::testing {
namespace {

TEST(BridgeStress, AThousandInterleavingsResumeEveryWaitOnce) { runBridgeStress(1'000); }

}  // namespace
}  // namespace orvane::app::testing
