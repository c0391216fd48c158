// Lines that another party causes (a peer's messages and packets, a router's answers, a local
// user's requests, a service's replies) are kept to a few per party and kind in each window, so
// that no party can fill the log and push out the lines before its own. A party is keyed by what
// it cannot make up: a peer by a key the device proved (the sender of a message that opened, the
// source of a datagram that decrypted, a peer the device itself chose) and only while a map of
// this process holds it (KnownPeers), a router by the key the device chose it by, a local user by
// the uid the kernel vouches for, a service by the connection the device itself made to it. Every
// other sender, and every message never opened whatever key it names, shares one entry, so names
// made up by the thousand neither grow the table nor crowd out a known party. Above the shares,
// the lines of all parties together have a ceiling in each window, of which each class of party
// keeps a part that no other class can take; of the common rest, no one party takes more than
// a few lines, whatever kinds it names. What a window held back is summed up once it has
// ended, in a bounded number of lines.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "lib/async/clock.h"

namespace logging {

// The classes of party; each keeps its part of the ceiling.
enum class Party : std::uint8_t {
  Peer,       // known while a map holds its key; else an unknown sender
  Router,     // the device chose it to answer: known
  LocalUser,  // by its uid; root's lines are not limited (root can write the log itself)
  Service,    // a service the device connected to itself (management, a relay server)
  Unknown,    // every sender the device does not know, in one entry
};
inline constexpr std::size_t kPartyClasses = 5;

// Who caused a line; made by the functions below, each saying what vouches for the key.
struct LineSource {
  Party party = Party::Unknown;
  std::string_view key;
  std::uint32_t uid = 0;
  // Whether summaries may show the key (a component whose lines never show peer keys hides it,
  // and its summaries say "[redacted]").
  bool shown = true;
};
// A peer by a key the device proved: the sender of an envelope that opened, the source of a
// datagram that decrypted, or a peer the device itself chose. Never a key a message merely names.
inline LineSource peer(std::string_view key) {
  return {Party::Peer, key, 0, true};
}
// The same, for a component whose lines never show peer keys.
inline LineSource hidden(std::string_view key) {
  return {Party::Peer, key, 0, false};
}
inline LineSource router(std::string_view key) {
  return {Party::Router, key, 0, false};
}
inline LineSource local_user(std::uint32_t uid) {
  return {Party::LocalUser, {}, uid, true};
}
// A service the device connected to itself, by the name the device gives it (never one it is
// sent): "management service", "relay server".
inline LineSource service(std::string_view name) {
  return {Party::Service, name, 0, true};
}
// A sender the device does not know, and any message that was never opened.
inline LineSource unknown_sender() {
  return {Party::Unknown, {}, 0, true};
}

// The keys of the peers in a map: a peer's lines have an entry of their own while it is here.
class KnownPeers {
 public:
  void replace(std::vector<std::string> keys);
  bool contains(std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_set<std::string, Hash, std::equal_to<>> keys_;
};

class LineLimiter {
 public:
  struct Options {
    std::size_t lines_per_window = 3;
    async::Duration window = std::chrono::seconds(10);
    // Entries of known parties and kinds at once; past it they share one.
    std::size_t max_tracked = 1024;
    // Lines of all parties together in a window.
    std::size_t ceiling = 64;
    // Of the ceiling, the lines each class of party may always write; the rest is taken by
    // whichever class comes first. At most ceiling / kPartyClasses.
    std::size_t kept_per_class = 6;
    // Summaries of a window written one by one, the largest first; the rest share one line.
    std::size_t max_summaries = 16;
    // Of the common part, the lines one party (one proven key, one uid) may take in a window
    // over all its kinds: with its class's own part, room for the shares of several kinds, while
    // two parties flooding together leave a part of it to every other party.
    std::size_t common_per_party = 13;
  };
  // Sources are kept and shown cut to this many bytes.
  static constexpr std::size_t kMaxSourceBytes = 64;
  // Kinds an unknown sender's summary names one by one.
  static constexpr std::size_t kMaxUnknownKinds = 8;

  explicit LineLimiter(std::shared_ptr<async::Clock> clock, Options options);
  explicit LineLimiter(std::shared_ptr<async::Clock> clock);

  // Whether a line of `kind` caused by `source` may be written to `log` now; one held back is
  // counted for the summary, written to `log` at `level`. Summaries of a window that has ended
  // are written first.
  bool admit(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
             LineSource source, std::string_view kind);
  // Writes the summaries of a window that has ended and forgets its entries.
  void flush();
  // A set of known peers, consulted while the caller holds it (an engine, for its map).
  std::shared_ptr<KnownPeers> known_peers();
  // Starts afresh with another clock and options, keeping the sets of known peers; for tests.
  void restart(std::shared_ptr<async::Clock> clock, Options options);
  std::size_t tracked() const;

 private:
  struct Entry {
    Party party = Party::Peer;
    std::string source;
    std::string kind;
    std::size_t written = 0;
    std::uint64_t dropped = 0;
    std::shared_ptr<spdlog::logger> log;
    spdlog::level::level_enum level = spdlog::level::info;
    // An unknown sender's held-back lines by kind.
    std::vector<std::pair<std::string, std::uint64_t>> held_kinds;
    std::uint64_t held_other_kinds = 0;
  };
  struct Summary {
    std::shared_ptr<spdlog::logger> log;
    spdlog::level::level_enum level;
    std::string text;
  };
  void reset_locked();

  bool known(std::string_view peer) const;
  // `party_lines` is the party's count of lines it took from the common part in the window, over
  // all its kinds, or null for an entry many parties share (its own share bounds them).
  Entry& entry_for(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
                   const LineSource& source, std::string_view kind, Party& party,
                   std::size_t*& party_lines);
  std::size_t kept_per_class() const;
  // Ends the window: moves its summaries out (the caller writes them without the lock).
  void close_window(std::vector<Summary>& out);
  std::string summary_of(const Entry& entry) const;
  static void write(const std::vector<Summary>& summaries);

  mutable std::mutex mutex_;
  std::shared_ptr<async::Clock> clock_;
  Options options_;
  std::vector<std::weak_ptr<KnownPeers>> known_;
  std::unordered_map<std::string, Entry> entries_;
  // Lines each party took from the common part in the window, keyed by its class and key; as
  // bounded as entries_.
  std::unordered_map<std::string, std::size_t> party_lines_;
  std::optional<Entry> further_;
  std::optional<Entry> unknown_;
  std::optional<async::SteadyTime> window_end_;
  std::size_t written_ = 0;
  // Lines each class wrote in the window, and how many of them came from the common part.
  std::array<std::size_t, kPartyClasses> class_written_{};
  std::size_t common_written_ = 0;
  std::array<std::uint64_t, kPartyClasses> over_ceiling_{};
  std::shared_ptr<spdlog::logger> ceiling_log_;
  spdlog::level::level_enum ceiling_level_ = spdlog::level::info;
};

// The process's limiter of lines caused by other parties, on the system clock.
LineLimiter& remote_lines();

// Writes a line caused by `source` (a peer's key, say) unless its share of `kind` in this window
// is spent. Nothing is formatted nor counted for a level the logger does not write.
template <typename... Args>
void remote_note(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
                 LineSource source, std::string_view kind, fmt::format_string<Args...> format,
                 Args&&... args) {
  if (!log->should_log(level)) return;
  if (!remote_lines().admit(log, level, source, kind)) return;
  log->log(level, format, std::forward<Args>(args)...);
}

// The same, to spdlog's default logger; costs nothing more than its level check when the line
// is not written.
template <typename... Args>
void remote_note(spdlog::level::level_enum level, LineSource source, std::string_view kind,
                 fmt::format_string<Args...> format, Args&&... args) {
  if (!spdlog::default_logger_raw()->should_log(level)) return;
  const auto log = spdlog::default_logger();
  remote_note(log, level, source, kind, format, std::forward<Args>(args)...);
}

// Whether a line at `level` that the local user `uid` causes may be written now (root's always
// are): one kind per level, summaries to `log`. Every logger of the process asks it for the lines
// written on a user's behalf (async::on_behalf_of).
bool admit_local_user(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
                      std::uint32_t uid);

// `base` for lines that the local user `uid` causes (by its requests, say): each goes through the
// process's limiter keyed by the uid, one kind per level. Root's lines are written as they come.
std::shared_ptr<spdlog::logger> local_user_logger(const std::shared_ptr<spdlog::logger>& base,
                                                  std::uint32_t uid);

}  // namespace logging
