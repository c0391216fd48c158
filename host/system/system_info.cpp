/*
 * Finds the names the machine goes by and holds the identity compiled into the build. The computer
 * name comes from text read from a file and unquoted by a small shell-like scanner, the host name
 * from the system; a name that cannot be had is an empty optional.
 */
#include "host/system/system_info.h"

#include <limits.h>
#include <unistd.h>

#include "host/system/build_settings.h"
#include "lib/files/files.h"

namespace orvane::host::system {

std::optional<std::string> pretty_hostname(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.substr(0, key.size()) != key) continue;
    auto raw = line.substr(key.size());
    std::string value;
    char quote = 0;
    // Cleared by a backslash with nothing after it. Such a line, like one with an open quote or an
    // empty value, also discards a name found earlier.
    bool ok = true;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Tested before the backslash, which is literal within single quotes: 'a\b' keeps it, while
      // "a\"b" gives a"b.
      if (quote == '\'') {
        if (c == '\'') quote = 0; else value.push_back(c);
      } else if (c == '\\') {
        if (++i >= raw.size()) { ok = false; break; }
        value.push_back(raw[i]);
      } else if (quote == '"') {
        if (c == '"') quote = 0; else value.push_back(c);
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else {
        value.push_back(c);
      }
    }
    // The last assignment wins, as when the file is sourced.
    found = (ok && quote == 0 && !value.empty()) ? std::optional(value) : std::nullopt;
  }
  return found;
}

std::optional<std::string> computer_name(const std::filesystem::path& machine_info) {
  auto text = files::read_capped(machine_info, 64 * 1024);
  if (!text) return std::nullopt;
  return pretty_hostname(*text);
}

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld and stays zero, so a truncated name still ends in NUL.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

const BuildIdentity& build_identity() {
  // Built once, on the first call. The initializers follow the field order of BuildIdentity; as
  // all are strings, a swap would still compile.
  static const BuildIdentity identity{
      std::string(ORVANE_BUILD_BUNDLE_ID_BASE) + ".tunnel", ORVANE_BUILD_BUNDLE_ID_BASE,
      ORVANE_BUILD_VERSION, ORVANE_BUILD_NUMBER, ORVANE_BUILD_DEFAULT_MGMT_URL};
  return identity;
}

}  // namespace orvane::host::system
