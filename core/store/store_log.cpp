/*
 * Sends the store's messages to the "Core" logger, as arguments rather than as format strings.
 */
#include "core/store/store_log.h"

#include "lib/log/log.h"

namespace orvane::store::store_log {

void warn(std::string_view message) {
  logging::logger("Core")->warn("{}", message);
}

void error(std::string_view message) {
  logging::logger("Core")->error("{}", message);
}

}  // namespace orvane::store::store_log
