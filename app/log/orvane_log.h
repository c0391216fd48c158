// The application library's logging facade: each entry goes to the system log (the process
// logger "<subsystem>/<category>") and, as one line, to the process's shared log file.
// Signposts become trace lines on the same logger and notice lines with a marker in both logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/log/log_level.h"

namespace spdlog {
class logger;
}

namespace orvane::app {

class AppGroupLogWriter;

class OrvaneLog {
 public:
  // The state of one signpost interval. Copies share whether the interval is still open, so a
  // second end is seen whichever copy ends it.
  class SignpostIntervalState {
   public:
    std::uint64_t id() const { return id_; }
    bool isOpen() const { return open_->load(); }

   private:
    friend class OrvaneLog;
    SignpostIntervalState(std::uint64_t id, std::shared_ptr<std::atomic<bool>> open)
        : id_(id), open_(std::move(open)) {}
    std::uint64_t id_;
    std::shared_ptr<std::atomic<bool>> open_;
  };

  OrvaneLog(std::string_view subsystem, std::string_view category);

  void debug(std::string_view message) const;
  void info(std::string_view message) const;
  void notice(std::string_view message) const;
  void error(std::string_view message) const;
  void fault(std::string_view message) const;

  // Other wording for the system log than for the file: `osLog` writes the system-log entry
  // itself through the facade's logger, then the file gets `fileMessage`.
  using OsLog = std::function<void(spdlog::logger&)>;
  void notice(std::string_view fileMessage, const OsLog& osLog) const;
  void error(std::string_view fileMessage, const OsLog& osLog) const;

  // Names are texts fixed at build time, as signposts require.
  SignpostIntervalState beginInterval(const char* name, std::string_view message) const;
  void endInterval(const char* name, const SignpostIntervalState& state,
                   std::string_view message) const;
  void event(const char* name, std::string_view message) const;

  const std::string& category() const { return category_; }
  spdlog::logger& logger() const { return *logger_; }

 private:
  void write(OrvaneLogLevel level, std::string_view message) const;
  void mirror(std::string_view marker, const char* name, std::string_view message) const;
  bool signposts_enabled() const;

  std::shared_ptr<spdlog::logger> logger_;
  std::string category_;
};

}  // namespace orvane::app
