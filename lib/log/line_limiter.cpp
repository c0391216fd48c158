#include "lib/log/line_limiter.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "lib/log/log.h"

namespace logging {

LineLimiter::LineLimiter(std::shared_ptr<async::Clock> clock, Options options)
    : clock_(std::move(clock)), options_(options) {}

LineLimiter::LineLimiter(std::shared_ptr<async::Clock> clock)
    : LineLimiter(std::move(clock), Options{}) {}

bool LineLimiter::admit(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
                        LineSource source, std::string_view kind) {
  std::vector<Summary> summaries;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    if (now >= next_sweep_) sweep(now, summaries);
    auto& e = entry_for(log, level, source, kind, now);
    if (e.written < options_.lines_per_window) {
      ++e.written;
      admitted = true;
    } else if (e.dropped < std::numeric_limits<std::uint64_t>::max()) {
      ++e.dropped;
    }
  }
  write(summaries);
  return admitted;
}

void LineLimiter::flush() {
  std::vector<Summary> summaries;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    if (now >= next_sweep_) sweep(now, summaries);
  }
  write(summaries);
}

void LineLimiter::restart(std::shared_ptr<async::Clock> clock, Options options) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  options_ = options;
  entries_.clear();
  further_.reset();
  next_sweep_ = async::SteadyTime::max();
}

std::size_t LineLimiter::tracked() const {
  std::lock_guard lock(mutex_);
  return entries_.size() + (further_ ? 1 : 0);
}

LineLimiter::Entry& LineLimiter::entry_for(const std::shared_ptr<spdlog::logger>& log,
                                           spdlog::level::level_enum level, LineSource source,
                                           std::string_view kind, async::SteadyTime now) {
  const auto cut = source.key.substr(0, kMaxSourceBytes);
  std::string key;
  key.reserve(kind.size() + 1 + cut.size());
  key.append(kind).push_back('\0');
  key.append(cut);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  const auto end = now + options_.window;
  if (entries_.size() >= options_.max_tracked) {
    if (!further_) {
      further_ = Entry{std::string(kFurtherSources), {}, end, 0, 0, log, level};
      next_sweep_ = std::min(next_sweep_, end);
    }
    return *further_;
  }
  next_sweep_ = std::min(next_sweep_, end);
  Entry fresh{source.shown ? outside(cut, kMaxSourceBytes) : std::string("[redacted]"),
              std::string(kind),
              end,
              0,
              0,
              log,
              level};
  return entries_.emplace(std::move(key), std::move(fresh)).first->second;
}

void LineLimiter::sweep(async::SteadyTime now, std::vector<Summary>& out) {
  next_sweep_ = async::SteadyTime::max();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.window_end <= now) {
      summarise(it->second, out);
      it = entries_.erase(it);
    } else {
      next_sweep_ = std::min(next_sweep_, it->second.window_end);
      ++it;
    }
  }
  if (further_) {
    if (further_->window_end <= now) {
      summarise(*further_, out);
      further_.reset();
    } else {
      next_sweep_ = std::min(next_sweep_, further_->window_end);
    }
  }
}

void LineLimiter::summarise(const Entry& e, std::vector<Summary>& out) const {
  if (e.dropped == 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.window).count();
  std::string text =
      e.kind.empty()
          ? fmt::format("dropped {} lines from {} in the last {} s", e.dropped, e.source, seconds)
          : fmt::format("dropped {} lines of kind {} from peer {} in the last {} s", e.dropped,
                        e.kind, e.source, seconds);
  out.push_back({e.log, e.level, std::move(text)});
}

void LineLimiter::write(const std::vector<Summary>& summaries) {
  for (const auto& s : summaries) {
    if (s.log) s.log->log(s.level, "{}", s.text);
  }
}

LineLimiter& remote_lines() {
  static LineLimiter instance(async::SystemClock::shared());
  return instance;
}

}  // namespace logging
