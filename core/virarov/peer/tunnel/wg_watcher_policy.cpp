/*
 * Decides whether a peer's latest handshake is fresh news and converts "time since handshake" into
 * wall-clock values. A sample from sample_from_time_since has the form check() takes; check()
 * remembers the last one it reported, so its answer depends on earlier calls. All arithmetic near
 * the ends of the clock's range is tested before it is done.
 */
#include "core/virarov/peer/tunnel/wg_watcher_policy.h"

#include <limits>

namespace orvane::virarov::peer::tunnel {
namespace {

using Nanos = std::chrono::nanoseconds;

// now - d on the wall clock, nullopt when that leaves the clock's range.
std::optional<async::WallTime> checked_sub(async::WallTime now, Nanos d) {
  const auto cast = std::chrono::duration_cast<async::WallTime::duration>(d);
  const auto rep = now.time_since_epoch().count();
  const auto sub = cast.count();
  using Rep = decltype(rep);
  // Compares against min + sub because computing rep - sub first could itself overflow; sub > 0
  // keeps that sum in range.
  if (sub > 0 && rep < std::numeric_limits<Rep>::min() + sub) return std::nullopt;
  // A negative elapsed time would put the handshake after now.
  if (sub < 0) return std::nullopt;
  return now - cast;
}

}  // namespace

// Say last is 1000 s and now is 1060 s: the deadline is 1210 s, so the result is (1000 s, 150 s).
// A later sample of 1001 s is then ignored as the same handshake, while 1002 s counts as new. At
// now = 1210 s exactly, a first report still succeeds with 0 left; past that it returns nullopt.
std::optional<std::pair<async::WallTime, Nanos>> WgWatcherPolicy::check(
    std::optional<async::WallTime> last, async::WallTime now) {
  if (!enabled || !last) return std::nullopt;
  if (last_reported && *last <= *last_reported + std::chrono::seconds(1)) return std::nullopt;
  const auto rep = last->time_since_epoch().count();
  const auto add = std::chrono::duration_cast<async::WallTime::duration>(kStaleAfter).count();
  // Near the clock's maximum, last + 210 s cannot be represented. Such a deadline lies beyond any
  // possible now, so the staleness test is skipped and the full 210 s is returned.
  const bool overflow = rep > std::numeric_limits<decltype(rep)>::max() - add;
  if (!overflow && *last + kStaleAfter < now) return std::nullopt;
  if (*last > now) return std::nullopt;
  // Set only after every test has passed, so a refused sample does not change what later ones are
  // compared with.
  last_reported = last;
  if (overflow) return std::pair{*last, Nanos(kStaleAfter)};
  const auto deadline = *last + kStaleAfter;
  const Nanos left = deadline >= now ? std::chrono::duration_cast<Nanos>(deadline - now) : Nanos(0);
  return std::pair{*last, left};
}

std::optional<async::WallTime> sample_from_time_since(std::optional<Nanos> since,
                                                      async::WallTime now) {
  if (!since) return std::nullopt;
  return checked_sub(now, *since);
}

std::optional<std::uint64_t> last_handshake_at_millis(std::optional<Nanos> since,
                                                      async::WallTime now) {
  const auto at = sample_from_time_since(since, now);
  // A time before the epoch is refused because the unsigned conversion below would turn it into a
  // huge number.
  if (!at || at->time_since_epoch().count() < 0) return std::nullopt;
  const auto since_epoch = std::chrono::duration_cast<Nanos>(at->time_since_epoch());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = since_epoch - secs;
  // Fractions of a millisecond are cut off: 12.3456789 s gives 12000 + 345 = 12345.
  return std::uint64_t(secs.count()) * 1000 + std::uint64_t(nanos.count()) / 1'000'000;
}

}  // namespace orvane::virarov::peer::tunnel
