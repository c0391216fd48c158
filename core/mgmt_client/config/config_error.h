// The error of the configuration store: the document, the exact-file store and the profile store.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace orvane::mgmt_client::config {

class ConfigError {
 public:
  enum class Kind { Json, RootNotObject, InvalidName, Io };

  // `detail` is the reader's or writer's own text; it never quotes the input.
  static ConfigError json(std::string detail);
  static ConfigError root_not_object();
  // `what` is "profile name" or "profile username".
  static ConfigError invalid_name(std::string what);
  static ConfigError io(std::filesystem::path path, std::string system_error);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& detail() const { return detail_; }

  // The full text; an I/O error names its path.
  std::string message() const;
  // For logs: the path is left out.
  std::string redacted() const;

 private:
  ConfigError(Kind kind, std::string detail, std::filesystem::path path = {})
      : kind_(kind), detail_(std::move(detail)), path_(std::move(path)) {}

  Kind kind_;
  std::string detail_;
  std::filesystem::path path_;
};

std::ostream& operator<<(std::ostream& os, const ConfigError& error);

// Text of a system error number, for `ConfigError::io`.
std::string system_error_text(int errnum);

}  // namespace orvane::mgmt_client::config
