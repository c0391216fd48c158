// An instant on the provider-message channel: seconds since 1970-01-01 00:00:00 UTC with the
// fraction kept. Only finite instants within years -9999..9999 exist, so every date has a finite
// JSON form and a four-digit calendar year.
#pragma once

#include <chrono>
#include <optional>

namespace orvane::contract {

class Date {
 public:
  static constexpr double kFirstSeconds = -377705203200.0;  // -9999-01-01 00:00:00 UTC
  static constexpr double kEndSeconds = 253402300800.0;     // 10000-01-01 00:00:00 UTC

  static constexpr std::optional<Date> fromSecondsSince1970(double seconds) {
    if (!(seconds >= kFirstSeconds && seconds < kEndSeconds)) return std::nullopt;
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
