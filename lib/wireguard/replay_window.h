// Sliding window over received 64-bit counters. A counter is checked before the packet is
// authenticated and recorded only after, so forged packets never move the window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wg {

class ReplayWindow {
 public:
  static constexpr std::size_t kWordBits = 64;
  static constexpr std::size_t kWords = 128;
  // Counters this far behind the highest one are still accepted once.
  static constexpr std::uint64_t kSize = (kWords - 1) * kWordBits;

  // True when the counter is new and not too old; changes nothing.
  bool may_accept(std::uint64_t counter) const;
  // Records the counter; false (and no change) when may_accept would have refused it.
  bool accept(std::uint64_t counter);

 private:
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t next_ = 0;  // one past the highest counter seen
};

}  // namespace wg
