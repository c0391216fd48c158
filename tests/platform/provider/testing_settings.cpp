// Test builds of the provider process only. The local fakes stand in for the organisation's
// hosted service: their throw-away certificate authorities, read from the file
// ORVANE_TEST_EXTRA_ROOTS names, join the built-in roots of every TLS connection the core makes
// (management, rendezvous, identity provider, relay), and ORVANE_TEST_MANAGEMENT_URL replaces
// the built-in management URL and ORVANE_TEST_LOG_LEVEL the process's starting log level (a
// test's failure output then says why). The shipped provider has none of these settings: this
// file is never linked into it.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/grpc_transport/trust_anchors.h"
#include "core/relay_client/client.h"
#include "lib/files/files.h"
#include "lib/log/log.h"

namespace orvane::provider::testing {

struct Settings {
  std::optional<std::string> managementUrl;
  std::optional<logging::Level> logLevel;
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
  if (const char* level = std::getenv("ORVANE_TEST_LOG_LEVEL"); level && *level) {
    settings.logLevel = logging::parse_level(level);
    if (!settings.logLevel) {
      std::fprintf(stderr, "orvane-provider-testing: ORVANE_TEST_LOG_LEVEL is not a log level\n");
      std::_Exit(2);
    }
  }
  return settings;
}

}  // namespace orvane::provider::testing
