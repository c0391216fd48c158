/*
 * Sends each message to two places: an spdlog logger and the process's shared log file. The logger
 * applies its own level filter, while the file writer is called whatever that level is. Intervals
 * and events go to the logger as trace lines when trace is enabled, and are also mirrored as
 * notice lines with a marker in front.
 */
#include "app/log/orvane_log.h"

#include <string>

#include "app/log/app_group_log.h"
#include "lib/log/log.h"

namespace orvane::app {

namespace {

// spdlog has no notice level, so notice and info merge here; the file still tells them apart,
// because append() receives the original level.
spdlog::level::level_enum system_level(OrvaneLogLevel level) {
  switch (level) {
    case OrvaneLogLevel::debug:
      return spdlog::level::debug;
    case OrvaneLogLevel::info:
    case OrvaneLogLevel::notice:
      return spdlog::level::info;
    case OrvaneLogLevel::error:
      return spdlog::level::err;
    case OrvaneLogLevel::fault:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// The exclusive signpost identifier: unique in the process, never 0.
std::uint64_t next_signpost_id() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the value before the addition, so the first id is 1. Relaxed order is
  // enough, since only uniqueness matters and no other data depends on the counter.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

OrvaneLog::OrvaneLog(std::string_view subsystem, std::string_view category)
    : logger_(logging::logger(std::string(subsystem) + "/" + std::string(category))),
      category_(category) {}

void OrvaneLog::write(OrvaneLogLevel level, std::string_view message) const {
  const auto type = system_level(level);
  // The message is passed as an argument to "{}", so braces inside it are not read as format
  // fields.
  if (logger_->should_log(type)) logger_->log(type, "{}", message);
  AppGroupLogWriter::shared().append(level, category_, message);
}

void OrvaneLog::debug(std::string_view message) const { write(OrvaneLogLevel::debug, message); }
void OrvaneLog::info(std::string_view message) const { write(OrvaneLogLevel::info, message); }
void OrvaneLog::notice(std::string_view message) const { write(OrvaneLogLevel::notice, message); }
void OrvaneLog::error(std::string_view message) const { write(OrvaneLogLevel::error, message); }
void OrvaneLog::fault(std::string_view message) const { write(OrvaneLogLevel::fault, message); }

// The callback writes its own wording to the logger, and fileMessage goes to the file alone, so
// the two texts may differ.
void OrvaneLog::notice(std::string_view fileMessage, const OsLog& osLog) const {
  osLog(*logger_);
  AppGroupLogWriter::shared().append(OrvaneLogLevel::notice, category_, fileMessage);
}

void OrvaneLog::error(std::string_view fileMessage, const OsLog& osLog) const {
  osLog(*logger_);
  AppGroupLogWriter::shared().append(OrvaneLogLevel::error, category_, fileMessage);
}

bool OrvaneLog::signposts_enabled() const { return logger_->should_log(spdlog::level::trace); }

void OrvaneLog::mirror(std::string_view marker, const char* name, std::string_view message) const {
  std::string line;
  // The 5 is the byte length of the separator: two spaces around a 3-byte dash.
  line.reserve(marker.size() + 1 + std::char_traits<char>::length(name) + 5 + message.size());
  line.append(marker);
  line.push_back(' ');
  line.append(name);
  if (!message.empty()) {
    line.append(" \xE2\x80\x94 ");  // " — "
    line.append(message);
  }
  notice(line);
}

OrvaneLog::SignpostIntervalState OrvaneLog::beginInterval(const char* name,
                                                          std::string_view message) const {
  const auto id = next_signpost_id();
  if (signposts_enabled()) logger_->trace("signpost begin {} id={} {}", name, id, message);
  // The flag is held through a shared_ptr, so copies of the state share it and ending the interval
  // through one copy is seen by the others.
  SignpostIntervalState state(id, std::make_shared<std::atomic<bool>>(true));
  mirror("\xE2\x96\xB6", name, message);  // ▶
  return state;
}

void OrvaneLog::endInterval(const char* name, const SignpostIntervalState& state,
                            std::string_view message) const {
  if (signposts_enabled()) {
    // exchange() reads and clears the flag in one step, so when two threads end the same interval,
    // only one finds it open. With trace disabled the flag is left untouched.
    const bool was_open = state.open_->exchange(false);
    if (was_open) {
      logger_->trace("signpost end {} id={} {}", name, state.id_, message);
    } else {
      logger_->trace("signpost end {} id={} [Error] Interval already ended", name, state.id_);
    }
  }
  // Mirrored whether or not the interval was still open.
  mirror("\xE2\x97\x80", name, message);  // ◀
}

void OrvaneLog::event(const char* name, std::string_view message) const {
  const auto id = next_signpost_id();
  if (signposts_enabled()) logger_->trace("signpost event {} id={} {}", name, id, message);
  mirror("\xE2\x80\xA2", name, message);  // •
}

}  // namespace orvane::app
