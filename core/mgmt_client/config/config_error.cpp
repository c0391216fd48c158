/*
 * Builds errors through one factory per kind and turns them into text on demand. A switch over the
 * kind assembles the message from the stored detail and path. Stream output uses the redacted
 * form, so a caller who wants the path in the text must call message() itself.
 */
#include "core/mgmt_client/config/config_error.h"

#include <ostream>
#include <system_error>

namespace orvane::mgmt_client::config {

ConfigError ConfigError::json(std::string detail) {
  return {Kind::Json, std::move(detail)};
}

ConfigError ConfigError::root_not_object() {
  return {Kind::RootNotObject, {}};
}

ConfigError ConfigError::invalid_name(std::string what) {
  return {Kind::InvalidName, std::move(what)};
}

ConfigError ConfigError::io(std::filesystem::path path, std::string system_error) {
  return {Kind::Io, std::move(system_error), std::move(path)};
}

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::Json:
      return "invalid profile JSON: " + detail_;
    case Kind::RootNotObject:
      return "profile config JSON root must be an object";
    case Kind::InvalidName:
      return "invalid " + detail_ + ": expected letters, digits, '_' or '-'";
    case Kind::Io:
      return "profile config I/O failed at " + path_.string() + ": " + detail_;
  }
  return "profile config error";
}

std::string ConfigError::redacted() const {
  // Only the I/O text carries a path, so the other kinds can share the full message.
  if (kind_ == Kind::Io) return "profile config I/O failed: " + detail_;
  return message();
}

std::ostream& operator<<(std::ostream& os, const ConfigError& error) {
  return os << error.redacted();
}

std::string system_error_text(int errnum) {
  return std::error_code(errnum, std::generic_category()).message();
}

}  // namespace orvane::mgmt_client::config
