#include "host/storage/host_roots.h"

#include <cstdlib>

namespace orvane::host {

namespace {
void take_absolute(const char* name, std::filesystem::path& into) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] == '/') into = value;
}
}  // namespace

HostRoots HostRoots::from_environment() {
  HostRoots roots;
  take_absolute("ORVANE_RUN_ROOT", roots.run);
  take_absolute("ORVANE_STATE_ROOT", roots.state);
  return roots;
}

}  // namespace orvane::host
