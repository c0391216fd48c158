// An instant on the provider-message channel: seconds since 1970-01-01 00:00:00 UTC with the
// fraction kept. Only finite instants within years -9999..9999 exist, so converting one to any
// clock type is always defined.
#pragma once

#include <chrono>
#include <optional>

namespace orvane::contract {

class Date {
 public:
  static constexpr double kLimitSeconds = 253402300800.0;  // 10000-01-01 00:00:00 UTC

  static constexpr std::optional<Date> fromSecondsSince1970(double seconds) {
    if (!(seconds >= -kLimitSeconds && seconds <= kLimitSeconds)) return std::nullopt;
    return Date(seconds);
  }
  static Date from(std::chrono::system_clock::time_point instant) {
    using Seconds = std::chrono::duration<double>;
    return Date(std::chrono::duration_cast<Seconds>(instant.time_since_epoch()).count());
  }

  constexpr double secondsSince1970() const { return seconds_; }

  friend constexpr bool operator==(Date, Date) = default;
  friend constexpr auto operator<=>(Date, Date) = default;

 private:
  constexpr explicit Date(double seconds) : seconds_(seconds) {}
  double seconds_ = 0;
};

}  // namespace orvane::contract
