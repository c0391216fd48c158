// The provider's log file: every line the provider logs, as its other sinks get it (secrets
// already redacted), appended to <state>/log/provider.log. The folder is 0700 and the file
// 0600; once the file passes its bound it becomes provider.log.1 (replacing the one before) and
// a fresh file starts, so the two together never hold much more than twice the bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <tl/expected.hpp>

namespace orvane::provider_log {

inline constexpr std::size_t kDefaultBound = std::size_t{8} << 20;

// The log file of a state root.
std::filesystem::path file_for(const std::filesystem::path& state_root);

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Makes the folder and opens (or creates) the file; an errno text naming the step on failure.
  static tl::expected<std::shared_ptr<RotatingFileSink>, std::string> open(
      std::filesystem::path file, std::size_t bound = kDefaultBound);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  RotatingFileSink(std::filesystem::path file, std::size_t bound)
      : file_(std::move(file)), bound_(bound) {}
  bool reopen();
  void rotate();

  std::filesystem::path file_;
  std::size_t bound_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace orvane::provider_log
