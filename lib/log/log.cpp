/*
 * Hands out one logger per category and puts them all on one shared sink, so that init and
 * set_level also reach loggers handed out earlier. A line passes its logger's level check, then
 * ProcessLogger, which asks the line limiter if the thread works for a local user, and then goes
 * to the sinks. The registry's mutex guards the level and the map of loggers. Until init replaces
 * the targets, lines go to stdout.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>

#include "lib/async/on_behalf.h"
#include "lib/async/thread_name.h"
#include "lib/log/line_limiter.h"
#include "lib/utf8/utf8.h"

namespace logging {

namespace {

// to_string returns the first name that has the level, so "warn" must stay before "warning".
constexpr std::array<std::pair<std::string_view, Level>, 8> kLevelNames{{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"warning", Level::Warn},
    {"error", Level::Error},
    {"critical", Level::Critical},
    {"off", Level::Off},
}};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Critical:
      return spdlog::level::critical;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

// "%*": the thread's full name (see async::set_thread_name), or its id when it has none.
class ThreadNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto& name = async::thread_name();
    if (!name.empty()) {
      dest.append(name.data(), name.data() + name.size());
    } else {
      fmt::format_to(std::back_inserter(dest), "tid {}", msg.thread_id);
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ThreadNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter(const char* pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before set_pattern, which compiles the pattern and looks up custom
  // flags as it does so.
  formatter->add_flag<ThreadNameFlag>('*').set_pattern(pattern);
  return formatter;
}

// Every logger of the process: a line written for a local user's request (on a thread whose work
// is done on its behalf, async::on_behalf_of) goes through the limiter keyed by the user's uid,
// whichever component writes it.
class ProcessLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;
  // Weak, because a logger that owned itself would never be freed. logger() sets it, as no
  // shared_ptr to the object exists yet inside the constructor.
  std::weak_ptr<spdlog::logger> self;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The limiter's summaries come back through here, but it writes them with no user set, so they
    // are not limited in turn. A uid of 0 is admitted uncounted.
    if (const auto uid = async::on_behalf_of();
        uid && !admit_local_user(self.lock(), msg.level, *uid))
      return;
    spdlog::logger::sink_it_(msg);
  }
};

struct Registry {
  std::mutex mutex;
  // Every logger writes to this one sink, whose targets `init` swaps safely while others log.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> targets =
      std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{stdout_sink()});
  Level level = Level::Info;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  static spdlog::sink_ptr stdout_sink() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(make_formatter("%Y-%m-%dT%H:%M:%S.%f%z %l [%n] [%*] %v"));
    return sink;
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [name, level] : kLevelNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// `max` counts bytes of the input; an escaped byte becomes four characters, so the result can be
// longer. The backslash is escaped too, as \x5c, so a literal \x in the text cannot pass for an
// escape. With max 3, "aa" followed by a two-byte character gives "aa... (4 bytes)": the character
// does not fit, and the size is that of the whole input.
std::string outside(std::string_view text, std::size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const std::size_t shown = std::min(text.size(), max);
  out.reserve(shown + 16);
  auto escape = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  std::size_t i = 0;
  while (i < shown) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Overlongs, surrogates, code points past U+10FFFF and cut sequences are no character.
    const auto length = utf8::valid_sequence_length(text.substr(i));
    if (length == 0) {
      // Not part of any character: shown as the byte it is, whatever a terminal would make of it.
      escape(c);
      ++i;
    } else if (i + length > shown) {
      // A character the cut would split is left out whole.
      break;
    } else if (const auto point = utf8::code_point(text.substr(i, length));
               point == '\\' || utf8::disturbs_display(point)) {
      for (std::size_t k = 0; k < length; ++k) escape(static_cast<unsigned char>(text[i + k]));
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string_view to_string(Level level) {
  for (const auto& [name, value] : kLevelNames) {
    if (value == level) return name;
  }
  return "info";
}

// Replaces the targets rather than adding to them: with no output chosen and no extra sinks the
// list is empty and lines go nowhere. Extra sinks keep their own formatters.
void init(Options options) {
  std::vector<spdlog::sink_ptr> sinks;
  if (options.to_stdout) sinks.push_back(Registry::stdout_sink());
  if (options.to_syslog) {
    // The last argument turns formatting on; without it the sink would send the bare message and
    // ignore the pattern set next.
    auto sink =
        std::make_shared<spdlog::sinks::syslog_sink_mt>(options.subsystem, LOG_PID, LOG_USER, true);
    sink->set_formatter(make_formatter("[%n] %v"));
    sinks.push_back(std::move(sink));
  }
  for (auto& sink : options.extra_sinks) sinks.push_back(std::move(sink));

  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.targets->set_sinks(std::move(sinks));
  r.level = options.level;
  for (auto& [name, logger] : r.loggers) logger->set_level(to_spdlog(r.level));
}

// Finding and adding happen under one lock, so two threads asking for the same category get the
// same logger. Loggers are not put in spdlog's own registry, so spdlog::set_level does not reach
// them.
std::shared_ptr<spdlog::logger> logger(std::string_view category) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(category); it != r.loggers.end()) return it->second;
  auto created = std::make_shared<ProcessLogger>(std::string(category), r.targets);
  created->self = created;
  created->set_level(to_spdlog(r.level));
  // Warnings and above are flushed at once; lower levels may wait in a sink's buffer.
  created->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(category), created);
  return created;
}

void set_level(Level level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Kept for loggers made later, which take their level from here; the loop covers those that
  // exist.
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(to_spdlog(level));
}

Level level() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.level;
}

}  // namespace logging
