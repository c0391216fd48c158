// The file store beneath the configuration file: one exact path with the lock that every handle
// on the same file shares, and a locked read-modify-write whose write merges this writer's
// changes into the newest file, so that members the other client wrote meanwhile survive.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/mgmt_client/config/config_error.h"
#include "core/mgmt_client/config/opaque_config.h"

namespace orvane::mgmt_client::config {

// The absolute path that names the file, with the existing part of the path resolved by the
// file system, so that different spellings of one file give one key.
std::filesystem::path transaction_key(const std::filesystem::path& path);

// Walks the components: drops ".", lets ".." remove a preceding plain name.
std::filesystem::path lexical_path(const std::filesystem::path& path);

class ExactFileTransaction;

class ExactFile {
 public:
  // Creates and changes nothing on disk.
  static ExactFile open(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path transaction_key() const;

  // The current file without taking the lock; nothing when the file does not exist.
  tl::expected<std::optional<OpaqueConfig>, ConfigError> read() const;

  // Blocks until no other transaction on the same file is open in this process, and until no
  // other process holds the file's directory lock.
  ExactFileTransaction transaction() const;

 private:
  ExactFile(std::filesystem::path path, std::filesystem::path key)
      : path_(std::move(path)), key_(std::move(key)) {}

  std::filesystem::path path_;
  // The key at open: the in-process lock is the one the files library keeps for it.
  std::filesystem::path key_;
};

class ExactFileTransaction {
 public:
  ExactFileTransaction(ExactFileTransaction&&) noexcept;
  ExactFileTransaction& operator=(ExactFileTransaction&&) noexcept;
  ~ExactFileTransaction();

  // Always the newest file.
  tl::expected<std::optional<OpaqueConfig>, ConfigError> read() const;
  // Merges `config` into the newest file and replaces it atomically.
  tl::expected<void, ConfigError> write(const OpaqueConfig& config);
  // Replaces the file with exactly these bytes, no merge.
  tl::expected<void, ConfigError> write_bytes(std::string_view bytes);

  // Ends the transaction early; the destructor does the same.
  void end();

 private:
  friend class ExactFile;
  struct DirectoryLock;
  ExactFileTransaction(std::filesystem::path path, std::unique_lock<std::mutex> guard,
                       std::unique_ptr<DirectoryLock> directory_lock);

  std::filesystem::path path_;
  std::unique_lock<std::mutex> guard_;
  std::unique_ptr<DirectoryLock> directory_lock_;
};

// Atomic, durable replacement of any file (temporary file, sync, rename, directory sync).
// Directories it creates get mode 0700; existing directories keep their mode; the file is 0600.
tl::expected<void, ConfigError> write_bytes_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

// Opens the directory read-only and flushes it; the result is the system error number, 0 on
// success.
int sync_parent_directory(const std::filesystem::path& directory);

// Flushes the directory that holds `file` (or "." for a bare name), after an atomic write
// reported a failed directory sync.
tl::expected<void, ConfigError> repair_parent_directory_durability(
    const std::filesystem::path& file);

// Keeps Unicode letters and digits, "-" and "_", in order; an empty result is an error.
tl::expected<std::string, ConfigError> sanitized_username(std::string_view username);

// True when every character is a Unicode letter or digit, "-" or "_" (the empty text included).
bool only_name_characters(std::string_view text);

}  // namespace orvane::mgmt_client::config
