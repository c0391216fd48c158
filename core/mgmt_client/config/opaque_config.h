// The configuration document: the members of a file's top-level JSON object in file order, plus a
// record of what this writer changed since the file was read, so that a write can merge only
// those changes into the newest file.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/mgmt_client/config/config_error.h"
#include "core/mgmt_client/config/json_text.h"

namespace orvane::mgmt_client::config {

// Files larger than this are refused as unreadable; the configuration is a few kilobytes.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

class OpaqueConfig {
 public:
  // A document not read from a file: a write of it replaces the file's members whole.
  static tl::expected<OpaqueConfig, ConfigError> from_slice(std::string_view bytes);
  // A document read from a file: it remembers the members as read and the keys set since.
  static tl::expected<OpaqueConfig, ConfigError> from_snapshot_slice(std::string_view bytes);
  // Reads and parses as `from_snapshot_slice`; a missing file is an I/O error.
  static tl::expected<OpaqueConfig, ConfigError> read_file(const std::filesystem::path& path);

  OpaqueConfig(const OpaqueConfig& other);
  OpaqueConfig& operator=(const OpaqueConfig& other);
  OpaqueConfig(OpaqueConfig&&) noexcept;
  OpaqueConfig& operator=(OpaqueConfig&&) noexcept;
  ~OpaqueConfig();

  const Json* get(std::string_view key) const;
  // Replaces in place or appends; the previous value is returned.
  std::optional<Json> set(std::string_view key, Json value);
  // The last member takes the removed member's position.
  std::optional<Json> remove(std::string_view key);
  // The file layout: four-space indentation, members in order, no final line feed.
  tl::expected<std::string, ConfigError> to_vec() const;

  bool is_snapshot() const;
  std::size_t size() const;
  // The top-level object, for readers that walk all members.
  const Json& values() const;

  // The document to write over `newest` (the file as it is now, if any): this writer's set and
  // removed keys applied to the newest members; a detached document, or a missing file, gives
  // this document's members.
  OpaqueConfig merged_over(const OpaqueConfig* newest) const;

  friend bool operator==(const OpaqueConfig& a, const OpaqueConfig& b);

 private:
  struct State;
  explicit OpaqueConfig(std::unique_ptr<State> state);
  static tl::expected<OpaqueConfig, ConfigError> parse(std::string_view bytes, bool snapshot);

  std::unique_ptr<State> state_;
};

// `OpaqueConfig { field_names: ["A", "B"], .. }`: keys only, since values hold secrets.
std::ostream& operator<<(std::ostream& os, const OpaqueConfig& config);

// Removes `key` from an object the way the document does: the last member fills the gap.
std::optional<Json> swap_remove(Json& object, std::string_view key);

}  // namespace orvane::mgmt_client::config
