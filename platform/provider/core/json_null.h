// Members that are always written and carry JSON null when their value is absent.
#pragma once

#include <optional>
#include <string_view>

#include "contract/json_io.h"

namespace orvane::provider {

struct JsonNull {};
inline void writeJson(contract::JsonOut& out, JsonNull) {
  for (char c : std::string_view("null")) out.raw(c);
}

template <typename T>
void putOrNull(contract::ObjectWriter& object, std::string_view key, const std::optional<T>& value) {
  if (value) {
    object.put(key, *value);
  } else {
    object.put(key, JsonNull{});
  }
}

}  // namespace orvane::provider
