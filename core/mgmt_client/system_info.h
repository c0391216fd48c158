// Where the device description of every login and subscription request comes from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "proto/control/control.pb.h"

namespace orvane::mgmt_client::system_info {

using DeviceInfo = orvane::control::v1::DeviceInfo;

inline constexpr const char* kAgentVersion = "0.1.0";

class SystemInfoProvider {
 public:
  virtual ~SystemInfoProvider() = default;
  // A complete description; never fails. Called from any thread.
  virtual DeviceInfo collect() const = 0;
};

// This host: uname, the process-wide persistent host name, the agent version.
class HostSystemInfo final : public SystemInfoProvider {
 public:
  DeviceInfo collect() const override;
};

// Trims Unicode white space; an empty result (or none) clears the name.
void set_persistent_hostname(std::optional<std::string> name);
std::optional<std::string> persistent_hostname();
std::string agent_display_version();

// Exposed for tests: the description for the given uname fields (empty when uname failed) and
// the given HOSTNAME value.
struct UnameFields {
  std::string sysname, nodename, release, machine;
};
DeviceInfo describe(const UnameFields& fields, const std::optional<std::string>& persistent,
                    const std::optional<std::string>& hostname_env);
// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
std::string_view trim_unicode_space_view(std::string_view text);
inline std::string trim_unicode_space(std::string_view text) {
  return std::string(trim_unicode_space_view(text));
}

}  // namespace orvane::mgmt_client::system_info
