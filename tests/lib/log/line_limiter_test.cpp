#include "lib/log/line_limiter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/hop.h"
#include "lib/async/manual_clock.h"
#include "lib/async/on_behalf.h"
#include "lib/log/log.h"
#include "tests/support/log_capture.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

// The process's limiter on a manual clock, given back to the system clock afterwards.
struct Rig {
  explicit Rig(LineLimiter::Options options) { remote_lines().restart(clock, options); }
  ~Rig() { remote_lines().restart(async::SystemClock::shared(), {}); }

  testing_support::LogCapture capture;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<spdlog::logger> log = logger("Core");
  std::shared_ptr<KnownPeers> map = remote_lines().known_peers();

  // Writes `n` lines of `kind` from `source` through the limiter; returns how many it let by.
  int send(LineSource source, std::string_view kind, int n) {
    int written = 0;
    for (int i = 0; i < n; ++i) {
      if (remote_lines().admit(log, spdlog::level::warn, source, kind)) {
        log->warn("line of {}", kind);
        ++written;
      }
    }
    return written;
  }
  void end_window() {
    clock->advance(10s);
    remote_lines().flush();
  }
};

constexpr LineLimiter::Options kSmall{.lines_per_window = 3,
                                      .window = 10s,
                                      .max_tracked = 4,
                                      .ceiling = 20,
                                      .kept_per_class = 2,
                                      .max_summaries = 4};

// Each known party and kind has its own share; what a window held back is summed up once it
// ends, and the next window starts afresh.
TEST(LineLimiter, KeepsEachKnownPartyAndKindToItsShareAndSumsUpTheRest) {
  Rig rig(kSmall);
  const std::vector<std::string> keys{"peer-a", "peer-b"};
  rig.map->replace(keys);
  EXPECT_EQ(rig.send(peer("peer-a"), "offer", 10'000), 3);
  EXPECT_EQ(rig.send(peer("peer-a"), "candidate", 10'000), 3);
  EXPECT_EQ(rig.send(peer("peer-b"), "offer", 10'000), 3);
  EXPECT_EQ(rig.capture.count("dropped"), 0u);

  rig.clock->advance(9s);
  EXPECT_EQ(rig.send(peer("peer-a"), "offer", 1), 0);
  rig.clock->advance(1s);
  remote_lines().flush();
  const auto text = rig.capture.text();
  EXPECT_NE(text.find("dropped 9998 lines of kind offer from peer peer-a in the last 10 s"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dropped 9997 lines of kind candidate from peer peer-a"), std::string::npos);
  EXPECT_NE(text.find("dropped 9997 lines of kind offer from peer peer-b"), std::string::npos);
  EXPECT_EQ(remote_lines().tracked(), 0u);

  EXPECT_EQ(rig.send(peer("peer-a"), "offer", 5), 3);
  rig.end_window();
  EXPECT_EQ(rig.capture.count("dropped 2 lines"), 1u);
  // A quiet window writes no summary; the summaries come with the next line, without a flush.
  EXPECT_EQ(rig.send(peer("peer-a"), "offer", 1), 1);
  rig.clock->advance(10s);
  EXPECT_EQ(rig.send(peer("peer-a"), "offer", 1), 1);
  EXPECT_EQ(rig.capture.count("dropped"), 4u);
}

// Parties flooding side by side, each in its own way: however many keys are made up, all
// senders the device does not know share one entry, while a known peer, a member and a router
// keep their shares; root is not limited. The lines of a window are bounded and the same in
// every window, and the table does not grow with the made-up keys.
TEST(LineLimiter, MadeUpSendersShareOneEntryAndKnownPartiesKeepTheirShares) {
  Rig rig(kSmall);
  const std::vector<std::string> keys{"known-peer"};
  rig.map->replace(keys);
  const auto member = local_user_logger(rig.log, 1000);
  const auto root = local_user_logger(rig.log, 0);
  int fresh = 0;
  struct Row {
    const char* party;
    std::function<bool(int)> send;  // whether the line was written
    int written_per_window;
  };
  const Row rows[] = {
      {"fresh keys",
       [&](int) { return rig.send(peer("key-" + std::to_string(fresh++)), "offer", 1) == 1; }, 3},
      {"unattributed datagrams",
       [&](int) { return rig.send(unknown_sender(), "malformed STUN", 1) == 1; }, 0},
      {"known peer", [&](int) { return rig.send(peer("known-peer"), "offer", 1) == 1; }, 3},
      {"member's refused requests",
       [&](int) {
         const auto before = rig.capture.count("refused setLogLevel");
         member->warn("refused setLogLevel of uid 1000");
         return rig.capture.count("refused setLogLevel") > before;
       },
       3},
      {"router's refused answers",
       [&](int) { return rig.send(router("router-key"), "resolve soft error", 1) == 1; }, 3},
      {"root",
       [&](int) {
         const auto before = rig.capture.count("root's own line");
         root->warn("root's own line");
         return rig.capture.count("root's own line") > before;
       },
       200},
  };
  for (int window = 0; window < 2; ++window) {
    const auto lines_before = rig.capture.lines();
    std::vector<int> written(std::size(rows), 0);
    // Made-up senders first: what they fill cannot be a known party's share.
    for (std::size_t r = 0; r < std::size(rows); ++r) {
      for (int i = 0; i < 200; ++i) written[r] += rows[r].send(i) ? 1 : 0;
    }
    for (std::size_t r = 0; r < std::size(rows); ++r) {
      EXPECT_EQ(written[r], rows[r].written_per_window) << rows[r].party << ", window " << window;
    }
    EXPECT_LE(remote_lines().tracked(), 4u);
    rig.end_window();
    // The window's lines, and its summaries: one per flooding party, one for all made-up ones.
    EXPECT_EQ(rig.capture.lines() - lines_before, 3u + 3 + 3 + 3 + 200 + 4) << rig.capture.text();
  }
  const auto text = rig.capture.text();
  EXPECT_EQ(rig.capture.count("dropped 197 lines of kind offer from peer known-peer in the last "
                              "10 s"),
            2u)
      << text;
  EXPECT_EQ(rig.capture.count("dropped 197 lines of kind warning from uid 1000 in the last 10 s"),
            2u);
  EXPECT_EQ(rig.capture.count("dropped 197 lines of kind resolve soft error from router "
                              "[redacted] in the last 10 s"),
            2u);
  EXPECT_EQ(rig.capture.count("dropped 397 lines from senders this device does not know in the "
                              "last 10 s (kinds: offer 197, malformed STUN 200)"),
            2u);
  EXPECT_EQ(rig.capture.count("key-1"), 0u);
}

// Many known parties at once: the lines of a window stop at the ceiling, however many parties
// have a share left (a class alone takes its own part and the common one), and the summaries of
// the window are bounded too; parties past the table's cap share one entry.
TEST(LineLimiter, TheLinesOfAllPartiesHaveACeilingAndTheirSummariesABound) {
  Rig rig({.lines_per_window = 3,
           .window = 10s,
           .max_tracked = 50,
           .ceiling = 20,
           .kept_per_class = 2,
           .max_summaries = 4});
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("peer-" + std::to_string(i));
  rig.map->replace(keys);
  for (int round = 0; round < 2; ++round) {
    int written = 0;
    for (int i = 0; i < 10; ++i) {
      for (const auto& key : keys) written += rig.send(peer(key), "offer", 1);
    }
    EXPECT_EQ(written, 2 + (20 - 5 * 2));
    EXPECT_EQ(remote_lines().tracked(), 51u);
    const auto before = rig.capture.lines();
    rig.end_window();
    // Four named, one for the rest, one for the ceiling.
    EXPECT_EQ(rig.capture.lines() - before, 6u) << rig.capture.text();
  }
  EXPECT_EQ(rig.capture.count("dropped 500 lines from further known parties in the last 10 s"), 2u)
      << rig.capture.text();
  EXPECT_EQ(rig.capture.count("more lines from 47 other parties and kinds in the last 10 s"), 2u);
  EXPECT_EQ(rig.capture.count("reached their ceiling of 20 in the last 10 s, each class of party "
                              "keeping 2 of it; 988 more were held back (peers 988)"),
            2u)
      << rig.capture.text();
}

// Each class of party keeps its part of the ceiling whoever floods: peers of the map by the
// score (one device naming the keys of its own map, say), made-up keys, or all of them at once
// before or after the others. A router's, a local user's, the management service's and a relay
// server's lines are written, and a known peer's too while the peers' part lasts.
TEST(LineLimiter, EachClassOfPartyKeepsItsPartOfTheCeilingWhoeverFloods) {
  Rig rig({});
  std::vector<std::string> keys{"honest-peer"};
  for (int i = 0; i < 25; ++i) keys.push_back("map-peer-" + std::to_string(i));
  rig.map->replace(keys);
  const auto flood_map = [&] {
    int written = 0;
    for (int round = 0; round < 20; ++round) {
      for (std::size_t k = 1; k < keys.size(); ++k) {
        for (const char* kind : {"offer", "candidate", "field past its bound"})
          written += rig.send(peer(keys[k]), kind, 1);
      }
    }
    return written;
  };
  int fresh = 0;
  const auto flood_made_up = [&] {
    int written = 0;
    for (int i = 0; i < 2000; ++i) {
      written += rig.send(peer("made-up-" + std::to_string(fresh++)), "offer", 1);
    }
    return written;
  };
  struct Others {
    int router, member, management, relay, honest;
  };
  const auto others = [&] {
    Others o{};
    o.router = rig.send(router("router-key"), "answer refused: loopback", 3) +
               rig.send(router("router-key"), "answer refused: past the count", 3);
    o.member = rig.send(local_user(1000), "warning", 3) + rig.send(local_user(1001), "warning", 3);
    o.management = rig.send(service("management service"), "update past the cap", 3);
    o.relay = rig.send(service("relay server"), "relay message past the cap", 3);
    o.honest = rig.send(peer("honest-peer"), "offer", 3);
    return o;
  };
  struct Row {
    const char* name;
    bool flood_first;
    bool map, made_up;
  };
  const Row rows[] = {
      {"the map's keys, first", true, true, false},
      {"made-up keys, first", true, false, true},
      {"both, first", true, true, true},
      {"both, after the others", false, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int flooded = 0;
    if (row.flood_first)
      flooded += (row.map ? flood_map() : 0) + (row.made_up ? flood_made_up() : 0);
    const auto o = others();
    if (!row.flood_first)
      flooded += (row.map ? flood_map() : 0) + (row.made_up ? flood_made_up() : 0);
    EXPECT_EQ(o.router, 6);
    EXPECT_EQ(o.member, 6);
    EXPECT_EQ(o.management + o.relay, 6);
    if (!row.map || !row.flood_first) {
      EXPECT_EQ(o.honest, 3);
    }
    // Peers take their part and the common one at most, made-up keys their one share.
    EXPECT_LE(flooded, (row.map ? 6 + 34 : 0) + (row.made_up ? 3 : 0));
    rig.end_window();
  }
  const auto text = rig.capture.text();
  EXPECT_EQ(text.find("honest-peer"), std::string::npos) << text;
  EXPECT_EQ(text.find("made-up-1"), std::string::npos);
  EXPECT_NE(text.find("each class of party keeping 6 of it"), std::string::npos) << text;
}

// Two devices of the map flooding with every kind they can name take the peers' own part (the
// first to come) and a few lines each of the common part, not all of it: an honest peer's lines
// all reach the log, whether it writes before, amid or after the floods, and a member's lines of
// many kinds are bounded alike.
TEST(LineLimiter, OnePartyCannotTakeItsClassesShareWhateverItsKinds) {
  Rig rig({});
  const std::vector<std::string> keys{"flood-1", "flood-2", "honest-peer"};
  rig.map->replace(keys);
  const auto flood = [&](const std::string& key) {
    int written = 0;
    for (int kind = 0; kind < 200; ++kind) {
      written += rig.send(peer(key), "field past its bound " + std::to_string(kind), 3);
    }
    return written;
  };
  const auto honest = [&] {
    return rig.send(peer("honest-peer"), "offer", 3) + rig.send(peer("honest-peer"), "candidate", 3);
  };
  enum class When { Before, Amid, After };
  for (const auto when : {When::Before, When::Amid, When::After}) {
    SCOPED_TRACE(static_cast<int>(when));
    int honest_lines = 0;
    if (when == When::Before) honest_lines = honest();
    const int first = flood("flood-1");
    if (when == When::Amid) honest_lines = honest();
    const int second = flood("flood-2");
    if (when == When::After) honest_lines = honest();
    EXPECT_EQ(honest_lines, 6);
    // The peers' own part goes to the first that comes.
    EXPECT_EQ(first, 13 + (when == When::Before ? 0 : 6));
    EXPECT_EQ(second, 13);
    rig.end_window();
  }
  // One uid is one party too, alone in its window.
  int member = 0;
  for (int kind = 0; kind < 50; ++kind)
    member += rig.send(local_user(1000), "refused " + std::to_string(kind), 3);
  EXPECT_EQ(member, 6 + 13);
  rig.end_window();
  const auto text = rig.capture.text();
  EXPECT_EQ(text.find("honest-peer"), std::string::npos) << text;
  EXPECT_NE(text.find("from peer flood-1 in the last 10 s"),
            std::string::npos)
      << text;
}

// A peer is known while a map holds its key: a key the map drops, or a map that is gone, leaves
// its lines with the senders the device does not know.
TEST(LineLimiter, APeerIsKnownWhileAMapHoldsIt) {
  Rig rig(kSmall);
  std::vector<std::string> keys{"old-key"};
  rig.map->replace(keys);
  EXPECT_EQ(rig.send(peer("old-key"), "offer", 5), 3);
  EXPECT_EQ(rig.send(peer("new-key"), "offer", 5), 3);
  EXPECT_EQ(rig.send(unknown_sender(), "offer", 5), 0);  // the new key's entry is the shared one
  keys = {"new-key"};
  rig.map->replace(keys);
  EXPECT_EQ(rig.send(peer("new-key"), "offer", 5), 3);
  EXPECT_EQ(rig.send(peer("old-key"), "offer", 5), 0);
  // Another map of the process knows its own peers; the first one, gone, knows none.
  auto other = remote_lines().known_peers();
  const std::vector<std::string> others{"other-key"};
  other->replace(others);
  EXPECT_EQ(rig.send(peer("other-key"), "offer", 5), 3);
  rig.map.reset();
  rig.end_window();
  EXPECT_EQ(rig.send(peer("new-key"), "offer", 5), 3);
  EXPECT_EQ(rig.send(unknown_sender(), "offer", 5), 0);
}

// A source is kept and shown cut and escaped: it cannot make a long or a forged line.
TEST(LineLimiter, ShowsASourceCutAndEscaped) {
  Rig rig(kSmall);
  const std::string source = "evil\nWARN forged" + std::string(500, 'k');
  const std::vector<std::string> keys{source, source + "other tail"};
  rig.map->replace(keys);
  for (const auto& s : {source, source, source, source, source + "other tail"})
    remote_lines().admit(rig.log, spdlog::level::warn, peer(s), "offer");
  rig.end_window();
  const auto text = rig.capture.text();
  EXPECT_EQ(text.find("\nWARN forged"), std::string::npos) << text;
  EXPECT_NE(text.find("dropped 2 lines of kind offer from peer evil\\x0aWARN forged"),
            std::string::npos)
      << text;
  EXPECT_EQ(rig.capture.lines(), 1u);
  EXPECT_LT(text.size(), 160u);
}

// Whatever component writes a line while a local user's request is served, the line is the
// user's: on a thread under the user's scope, and in a coroutine spawned for the request on its
// executor, at every resumption and in a hop to another strand. Work beside it, a summary and
// root's lines are nobody's and written as they come.
TEST(LineLimiter, LinesWrittenOnAUsersBehalfAreItsWhicheverLoggerWritesThem) {
  Rig rig({});
  const auto provider = logger("Provider");
  const auto core = logger("CoreAdapter");
  const auto written = [&](const std::string& needle, const std::function<void()>& write) {
    const auto before = rig.capture.count(needle);
    write();
    return rig.capture.count(needle) - before;
  };
  {
    async::OnBehalfScope member(1000);
    EXPECT_EQ(written("refused stop",
                      [&] {
                        for (int i = 0; i < 50; ++i) provider->warn("refused stop");
                      }),
              3u);
    // One share per level for the user, whichever logger.
    EXPECT_EQ(written("attempt began",
                      [&] {
                        for (int i = 0; i < 50; ++i) core->warn("attempt began");
                      }),
              0u);
    EXPECT_EQ(written("attempt info",
                      [&] {
                        for (int i = 0; i < 50; ++i) core->info("attempt info");
                      }),
              3u);
    {
      async::OnBehalfScope nobody(std::nullopt);
      EXPECT_EQ(written("own line",
                        [&] {
                          for (int i = 0; i < 50; ++i) provider->warn("own line");
                        }),
                50u);
    }
  }
  {
    async::OnBehalfScope root(0);
    EXPECT_EQ(written("root's line",
                      [&] {
                        for (int i = 0; i < 50; ++i) provider->warn("root's line");
                      }),
              50u);
  }
  EXPECT_EQ(written("after the scope",
                    [&] {
                      for (int i = 0; i < 50; ++i) provider->warn("after the scope");
                    }),
            50u);
  rig.end_window();
  EXPECT_EQ(rig.capture.count("dropped 97 lines of kind warning from uid 1000"), 1u)
      << rig.capture.text();

  // A request's coroutine, beside another on the same threads.
  boost::asio::io_context context;
  auto strand = boost::asio::make_strand(context);
  std::size_t member_lines = 0;
  std::size_t beside_lines = 0;
  auto request = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      provider->warn("member request line");
      auto there = [&]() -> boost::asio::awaitable<void> {
        core->info("member hop line");
        co_return;
      };
      co_await async::hop(strand, there());
    }
  };
  auto beside = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      provider->warn("beside line");
      co_await async::hop(strand, [&]() -> boost::asio::awaitable<void> {
        core->info("beside hop line");
        co_return;
      }());
    }
  };
  boost::asio::co_spawn(async::on_behalf_executor(context.get_executor(), 1001), request(),
                        boost::asio::detached);
  boost::asio::co_spawn(context.get_executor(), beside(), boost::asio::detached);
  context.run();
  member_lines = rig.capture.count("member request line");
  beside_lines = rig.capture.count("beside line");
  EXPECT_EQ(member_lines, 3u);
  EXPECT_EQ(rig.capture.count("member hop line"), 3u);
  EXPECT_EQ(beside_lines, 20u);
  EXPECT_EQ(rig.capture.count("beside hop line"), 20u);
}

}  // namespace
}  // namespace logging
