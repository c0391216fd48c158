// Everything every logger writes while a capture lives, at every level: the process's loggers
// and spdlog's default one. Header-only; link orvane_log.
#pragma once

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "lib/log/log.h"

namespace testing_support {

// One sink feeds both the process's loggers and spdlog's default logger, so their records land in
// a single text in the order written.
class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)),
        previous_default_(spdlog::default_logger()) {
    // Records read as level and message, such as "info started", with no time to upset a
    // comparison.
    sink_->set_pattern("%l %v");
    logging::init({.to_stdout = false,
                   .to_syslog = false,
                   .level = logging::Level::Trace,
                   .extra_sinks = {sink_}});
    auto fallback = std::make_shared<spdlog::logger>("capture", sink_);
    // A new spdlog logger starts at info and would drop trace and debug records.
    fallback->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(fallback));
  }
  // Both routes to the sink are replaced here because it writes into out_, which ends with this
  // object.
  ~LogCapture() {
    spdlog::set_default_logger(previous_default_);
    logging::init({.to_stdout = true, .to_syslog = false});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    sink_->flush();
    return out_.str();
  }
  // Matches may overlap, as the search resumes one character on: "aa" is found twice in "aaa".
  std::size_t count(const std::string& needle) {
    const auto all = text();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  std::size_t lines() { return count("\n"); }

 private:
  // Declared before sink_, which is built on a reference to it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_default_;
};

}  // namespace testing_support
