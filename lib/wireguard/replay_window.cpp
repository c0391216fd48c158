/*
 * Tracks received counters in a ring of 128 words, one bit per counter, where accept clears the
 * words that the window moves over before it sets a bit.
 */
#include "lib/wireguard/replay_window.h"

namespace wg {

bool ReplayWindow::may_accept(std::uint64_t counter) const {
  if (counter >= next_) return true;
  // The window is 127 * 64 = 8128 counters: with next_ at 10000, 1872 is the oldest accepted. The
  // spare word keeps a partly filled newest word from sharing a slot with the oldest.
  if (next_ - counter > kSize) return false;
  const std::uint64_t block = (counter / kWordBits) % kWords;
  return (bits_[block] & (std::uint64_t{1} << (counter % kWordBits))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!may_accept(counter)) return false;
  if (counter >= next_) {
    const std::uint64_t current_block = next_ == 0 ? 0 : (next_ - 1) / kWordBits;
    const std::uint64_t new_block = counter / kWordBits;
    std::uint64_t clear = new_block - current_block;
    if (next_ == 0) clear = kWords;  // nothing recorded yet: start clean
    // A jump past the whole ring needs each word cleared once only.
    if (clear > kWords) clear = kWords;
    for (std::uint64_t i = 1; i <= clear; ++i) bits_[(current_block + i) % kWords] = 0;
    if (next_ == 0) bits_[new_block % kWords] = 0;
    // Does not overflow for Tunnel, which refuses counters from kRejectAfterMessages up
    // beforehand.
    next_ = counter + 1;
  }
  bits_[(counter / kWordBits) % kWords] |= std::uint64_t{1} << (counter % kWordBits);
  return true;
}

}  // namespace wg
