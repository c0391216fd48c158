// Test builds of the provider process only. The local fakes stand in for the organisation's
// hosted service: their throw-away certificate authorities, read from the file
// ORVANE_TEST_EXTRA_ROOTS names, join the built-in roots of every TLS connection the core makes
// (management, rendezvous, identity provider, relay), and ORVANE_TEST_MANAGEMENT_URL replaces
// the built-in management URL. The shipped provider has neither setting: this file is never
// linked into it.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/grpc_transport/trust_anchors.h"
#include "core/relay_client/client.h"
#include "lib/files/files.h"

namespace orvane::provider::testing {

struct Settings {
  std::optional<std::string> managementUrl;
};

Settings installTestSettings() {
  Settings settings;
  if (const char* path = std::getenv("ORVANE_TEST_EXTRA_ROOTS"); path && *path) {
    auto pem = files::read_capped(path, 256 * 1024);
    if (!pem) {
      // Without the roots every connection to the fakes fails; say so at once.
      std::fprintf(stderr, "orvane-provider-testing: the extra roots file cannot be read\n");
      std::_Exit(2);
    }
    grpc_transport::set_extra_trust_anchors(*pem);
    relay_client::set_extra_trust_anchors(*pem);
  }
  if (const char* url = std::getenv("ORVANE_TEST_MANAGEMENT_URL"); url && *url) settings.managementUrl = url;
  return settings;
}

}  // namespace orvane::provider::testing
