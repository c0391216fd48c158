// A private temporary directory for one test, removed with everything in it on destruction.
#pragma once

#include <filesystem>
#include <string_view>

namespace support {

class TempDir {
 public:
  // Created under $TMPDIR (or /tmp) with mode 0700; the name starts with `prefix`.
  explicit TempDir(std::string_view prefix = "orvane-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace support
