// The store's log lines: fixed messages without fields, never a path, id or system error text.
#pragma once

#include <string_view>

namespace orvane::store::store_log {

void warn(std::string_view message);
void error(std::string_view message);

}  // namespace orvane::store::store_log
