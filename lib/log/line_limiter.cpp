/*
 * Decides whether a line another party caused may be logged, and sums up what was refused. admit
 * finds the entry for the line's party and kind, then charges the line to that entry, its class
 * and perhaps the common part, or counts it as dropped. No timer runs: the first admit or flush
 * after the window's end turns the counts into summaries and clears them. One mutex guards the
 * counts; summaries are gathered under it and written after its release, so slow sinks do not hold
 * up other threads.
 */
#include "lib/log/line_limiter.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "lib/async/on_behalf.h"
#include "lib/log/log.h"

namespace logging {

namespace {

// Indexed by the numeric value of Party, so the order must follow the enum.
constexpr std::string_view kClassNames[kPartyClasses] = {"peers", "routers", "local users",
                                                         "services", "unknown senders"};

// Stops at the maximum; wrapping to zero would read as nothing dropped.
void count(std::uint64_t& n) {
  if (n < std::numeric_limits<std::uint64_t>::max()) ++n;
}

// A local user's lines, each admitted by the process's limiter before it reaches the sinks.
class LocalUserLogger final : public spdlog::logger {
 public:
  // Shares the base's sinks and copies its name and level as they are now. The base class is built
  // first, so *base is read before the pointer is moved; base must not be null.
  LocalUserLogger(std::shared_ptr<spdlog::logger> base, std::uint32_t uid)
      : spdlog::logger(*base), base_(std::move(base)), uid_(uid) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The summaries go to the base logger, past this one.
    if (!admit_local_user(base_, msg.level, uid_)) return;
    // Calls spdlog's own sink_it_, not an override in the base logger's class, so a line is
    // charged to the uid once.
    spdlog::logger::sink_it_(msg);
  }

 private:
  std::shared_ptr<spdlog::logger> base_;
  std::uint32_t uid_;
};

}  // namespace

void KnownPeers::replace(std::vector<std::string> keys) {
  // The new set is built before the lock and the old one freed after it, so contains waits only
  // for the swap.
  std::unordered_set<std::string, Hash, std::equal_to<>> fresh(
      std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  std::lock_guard lock(mutex_);
  keys_.swap(fresh);
}

bool KnownPeers::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return keys_.find(key) != keys_.end();
}

LineLimiter::LineLimiter(std::shared_ptr<async::Clock> clock, Options options)
    : clock_(std::move(clock)), options_(options) {}

LineLimiter::LineLimiter(std::shared_ptr<async::Clock> clock)
    : LineLimiter(std::move(clock), Options{}) {}

bool LineLimiter::admit(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
                        LineSource source, std::string_view kind) {
  // Root returns before the lock: its lines are not counted and close no window.
  if (source.party == Party::LocalUser && source.uid == 0) return true;
  std::vector<Summary> summaries;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    // A window opens with a line, not on a fixed grid: with 10 s, a line at 0 s opens one until 10
    // s, and a next line at 25 s closes it and opens one until 35 s.
    if (window_end_ && now >= *window_end_) close_window(summaries);
    if (!window_end_) window_end_ = now + options_.window;
    Party party = source.party;
    std::size_t* party_lines = nullptr;
    // entry_for may turn `party` into Unknown, so the class charged below is the one it settled
    // on, not source.party.
    auto& e = entry_for(log, level, source, kind, party, party_lines);
    const auto c = static_cast<std::size_t>(party);
    const bool within_share = e.written < options_.lines_per_window;
    // A class's own part of the ceiling first, then the common part while it lasts and the party
    // has not taken its most of it.
    const bool own_part = class_written_[c] < kept_per_class();
    // With the defaults each class keeps 6 of 64, and 64 - 5 * 6 = 34 are common. One tracked peer
    // using several kinds can write up to 6 + 13 = 19 lines, and two tracked parties take at most
    // 26 of the 34. kept_per_class is at most ceiling / 5, so the subtraction cannot go below
    // zero.
    const bool common_part =
        common_written_ < options_.ceiling - kPartyClasses * kept_per_class() &&
        (!party_lines || *party_lines < options_.common_per_party);
    if (within_share && (own_part || common_part)) {
      ++e.written;
      if (party_lines && !own_part) ++*party_lines;
      ++written_;
      ++class_written_[c];
      if (!own_part) ++common_written_;
      admitted = true;
    } else {
      count(e.dropped);
      if (e.party == Party::Unknown) {
        auto it = std::find_if(e.held_kinds.begin(), e.held_kinds.end(),
                               [&](const auto& held) { return held.first == kind; });
        if (it != e.held_kinds.end()) {
          count(it->second);
        } else if (e.held_kinds.size() < kMaxUnknownKinds) {
          e.held_kinds.emplace_back(std::string(kind), 1);
        } else {
          count(e.held_other_kinds);
        }
      }
      // Only a line with share left was stopped by the ceiling. It counts here as well as in its
      // entry's `dropped`, and the first one lends its logger and level to the ceiling summary.
      if (within_share) {
        if (!ceiling_log_) {
          ceiling_log_ = log;
          ceiling_level_ = level;
        }
        count(over_ceiling_[c]);
      }
    }
  }
  write(summaries);
  return admitted;
}

// Lets the summaries out when no further line comes to close the window; before the window's end
// it writes nothing.
void LineLimiter::flush() {
  std::vector<Summary> summaries;
  {
    std::lock_guard lock(mutex_);
    if (window_end_ && clock_->now() >= *window_end_) close_window(summaries);
  }
  write(summaries);
}

std::shared_ptr<KnownPeers> LineLimiter::known_peers() {
  auto set = std::make_shared<KnownPeers>();
  std::lock_guard lock(mutex_);
  // Only weak references are kept: once the owner drops its set, the keys in it no longer count as
  // known through it, and the dead reference is removed here.
  std::erase_if(known_, [](const auto& weak) { return weak.expired(); });
  known_.push_back(set);
  return set;
}

// A new window: nothing counted, no party known.
void LineLimiter::reset_locked() {
  // The caller holds mutex_. known_ is left alone, and the empty window_end_ makes the next admit
  // open a window.
  entries_.clear();
  party_lines_.clear();
  further_.reset();
  unknown_.reset();
  window_end_.reset();
  written_ = 0;
  class_written_.fill(0);
  common_written_ = 0;
  over_ceiling_.fill(0);
  ceiling_log_.reset();
}

void LineLimiter::restart(std::shared_ptr<async::Clock> clock, Options options) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  options_ = options;
  reset_locked();
}

std::size_t LineLimiter::kept_per_class() const {
  // A small ceiling cuts the part: 64 / 5 = 12 leaves the default 6 as it is, a ceiling of 20
  // gives 4, and one below 5 gives 0, so that all of it is common.
  return std::min(options_.kept_per_class, options_.ceiling / kPartyClasses);
}

std::size_t LineLimiter::tracked() const {
  std::lock_guard lock(mutex_);
  return entries_.size() + (further_ ? 1 : 0) + (unknown_ ? 1 : 0);
}

// The caller holds mutex_, and each set then takes its own lock; taking the two in the other order
// could deadlock.
bool LineLimiter::known(std::string_view peer) const {
  return std::any_of(known_.begin(), known_.end(), [&](const auto& weak) {
    const auto set = weak.lock();
    return set && set->contains(peer);
  });
}

LineLimiter::Entry& LineLimiter::entry_for(const std::shared_ptr<spdlog::logger>& log,
                                           spdlog::level::level_enum level,
                                           const LineSource& source, std::string_view kind,
                                           Party& party, std::size_t*& party_lines) {
  const auto fresh = [&](Party party) {
    Entry e;
    e.party = party;
    e.kind = std::string(kind);
    e.log = log;
    e.level = level;
    return e;
  };
  // A peer no map holds could be any name a sender made up.
  if (source.party == Party::Unknown || (source.party == Party::Peer && !known(source.key))) {
    party = Party::Unknown;
    if (!unknown_) unknown_ = fresh(Party::Unknown);
    return *unknown_;
  }
  const std::string id = source.party == Party::LocalUser
                             ? std::to_string(source.uid)
                             : std::string(source.key.substr(0, kMaxSourceBytes));
  std::string key;
  key.reserve(2 + kind.size() + id.size());
  // Class digit, kind, NUL, id: uid 1000 with kind "info" gives "2info", NUL, "1000". The NUL
  // keeps kind "ab" with id "c" apart from kind "a" with id "bc".
  key.push_back(static_cast<char>('0' + static_cast<int>(source.party)));
  key.append(kind).push_back('\0');
  key.append(id);
  // Counts by class and id without the kind, so spreading over kinds gains a party nothing here.
  // The pointer stays valid as the map grows, since unordered_map does not move its elements.
  const auto count_party = [&] {
    std::string party_key;
    party_key.reserve(1 + id.size());
    party_key.push_back(key.front());
    party_key.append(id);
    auto it = party_lines_.find(party_key);
    if (it == party_lines_.end()) it = party_lines_.emplace(std::move(party_key), 0).first;
    party_lines = &it->second;
  };
  if (auto it = entries_.find(key); it != entries_.end()) {
    count_party();
    return it->second;
  }
  // A full table still serves the entries it has. A new pair shares further_, with party_lines
  // left null and its own class still charged; the empty kind makes summary_of leave the kind out.
  if (entries_.size() >= options_.max_tracked) {
    if (!further_) {
      further_ = fresh(Party::Peer);
      further_->kind.clear();
      further_->source = "further known parties";
    }
    return *further_;
  }
  Entry e = fresh(source.party);
  if (source.party == Party::LocalUser) {
    e.source = "uid " + id;
  } else if (source.party == Party::Service) {
    e.source = outside(id, kMaxSourceBytes);
  } else {
    e.source = (source.party == Party::Router ? "router " : "peer ") +
               (source.shown ? outside(id, kMaxSourceBytes) : std::string("[redacted]"));
  }
  // Must come before the return, which moves `key` away: count_party reads its first character.
  count_party();
  return entries_.emplace(std::move(key), std::move(e)).first->second;
}

// The caller holds mutex_. With the defaults a window yields at most 19 lines: 16 named, one for
// the rest, one for unknown senders and one for the ceiling.
void LineLimiter::close_window(std::vector<Summary>& out) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.window).count();
  std::vector<const Entry*> held;
  for (const auto& [key, e] : entries_) {
    if (e.dropped > 0) held.push_back(&e);
  }
  if (further_ && further_->dropped > 0) held.push_back(&*further_);
  // The largest floods are named; the order of the rest is fixed, so the lines are too.
  std::sort(held.begin(), held.end(), [](const Entry* a, const Entry* b) {
    if (a->dropped != b->dropped) return a->dropped > b->dropped;
    if (a->source != b->source) return a->source < b->source;
    return a->kind < b->kind;
  });
  const auto named = std::min(held.size(), options_.max_summaries);
  for (std::size_t i = 0; i < named; ++i) {
    out.push_back({held[i]->log, held[i]->level, summary_of(*held[i])});
  }
  if (held.size() > named) {
    std::uint64_t total = 0;
    const Entry* loudest = held[named];
    for (std::size_t i = named; i < held.size(); ++i) {
      total = held[i]->dropped > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + held[i]->dropped;
      // The shared line takes the logger and level of the most severe entry; on a tie the larger
      // flood stays.
      if (held[i]->level > loudest->level) loudest = held[i];
    }
    out.push_back({loudest->log, loudest->level,
                   fmt::format("dropped {} more lines from {} other parties and kinds in the last "
                               "{} s",
                               total, held.size() - named, seconds)});
  }
  if (unknown_ && unknown_->dropped > 0) {
    out.push_back({unknown_->log, unknown_->level, summary_of(*unknown_)});
  }
  std::uint64_t over = 0;
  std::string classes;
  for (std::size_t c = 0; c < kPartyClasses; ++c) {
    if (over_ceiling_[c] == 0) continue;
    over = over_ceiling_[c] > std::numeric_limits<std::uint64_t>::max() - over
               ? std::numeric_limits<std::uint64_t>::max()
               : over + over_ceiling_[c];
    if (!classes.empty()) classes += ", ";
    classes += fmt::format("{} {}", kClassNames[c], over_ceiling_[c]);
  }
  if (over > 0) {
    out.push_back({ceiling_log_, ceiling_level_,
                   fmt::format("the lines other parties caused reached their ceiling of {} in the "
                               "last {} s, each class of party keeping {} of it; {} more were held "
                               "back ({})",
                               options_.ceiling, seconds, kept_per_class(), over, classes)});
  }
  // Comes last, since `held` points into entries_ and further_.
  reset_locked();
}

std::string LineLimiter::summary_of(const Entry& e) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.window).count();
  if (e.party == Party::Unknown) {
    std::string kinds;
    for (const auto& [kind, n] : e.held_kinds) {
      if (!kinds.empty()) kinds += ", ";
      kinds += fmt::format("{} {}", kind, n);
    }
    if (e.held_other_kinds > 0) kinds += fmt::format(", other kinds {}", e.held_other_kinds);
    return fmt::format(
        "dropped {} lines from senders this device does not know in the last {} s (kinds: {})",
        e.dropped, seconds, kinds);
  }
  if (e.kind.empty()) {
    return fmt::format("dropped {} lines from {} in the last {} s", e.dropped, e.source, seconds);
  }
  return fmt::format("dropped {} lines of kind {} from {} in the last {} s", e.dropped, e.kind,
                     e.source, seconds);
}

// Call without mutex_. If the user's scope stayed in force, a process logger would charge the
// summary to that user and enter admit again.
void LineLimiter::write(const std::vector<Summary>& summaries) {
  // A summary is nobody's line, whoever's work wrote it.
  async::OnBehalfScope nobody(std::nullopt);
  for (const auto& s : summaries) {
    if (s.log) s.log->log(s.level, "{}", s.text);
  }
}

LineLimiter& remote_lines() {
  static LineLimiter instance(async::SystemClock::shared());
  return instance;
}

// The level's name is the kind, so with the default options a user's share is 3 info lines and 3
// warnings in a window, not 3 in all. Without a logger the line passes uncounted.
bool admit_local_user(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
                      std::uint32_t uid) {
  if (uid == 0 || !log) return true;
  const auto kind = spdlog::level::to_string_view(level);
  return remote_lines().admit(log, level, local_user(uid),
                              std::string_view(kind.data(), kind.size()));
}

std::shared_ptr<spdlog::logger> local_user_logger(const std::shared_ptr<spdlog::logger>& base,
                                                  std::uint32_t uid) {
  if (uid == 0) return base;
  return std::make_shared<LocalUserLogger>(base, uid);
}

}  // namespace logging
