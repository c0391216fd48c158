// Every file a device keeps under its state root but the provider's log, with its content: two
// snapshots compare equal when nothing was written, renamed, added or removed there.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace support {

inline std::map<std::string, std::string> state_files(const std::filesystem::path& state) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
    const auto name = std::filesystem::relative(entry.path(), state).string();
    if (name == "log" || name.starts_with("log/")) continue;
    if (!entry.is_regular_file()) {
      out[name] = "(folder)";
      continue;
    }
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out[name] = text.str();
  }
  return out;
}

}  // namespace support
