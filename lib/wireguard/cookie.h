// MAC1/MAC2 and cookies: the defence against handshake floods. The responder side
// (`RateLimiter`) checks MACs, counts handshakes per second and, above its limit, demands a
// cookie; the initiator side (`CookieJar`) writes MACs and keeps the last cookie it was given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "lib/async/clock.h"
#include "lib/secret/secret.h"
#include "lib/wireguard/blake2s.h"
#include "lib/wireguard/keys.h"

namespace wg {

using Mac = std::array<std::uint8_t, 16>;

class RateLimiter {
 public:
  // own_public: the public key of the static key that handshakes are addressed to.
  RateLimiter(const PublicKey& own_public, std::uint64_t limit);

  // MAC1 over a handshake message (the MAC fields are its last 32 bytes).
  bool mac1_valid(std::span<const std::uint8_t> message) const;
  // MAC2 against the cookie for the sender's address bytes.
  bool mac2_valid(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                  async::SteadyTime now);
  // Counts one handshake message; true when more than `limit` arrived this second.
  bool count_and_check_load(async::SteadyTime now);
  // Writes the 64-byte cookie reply to `message` (a handshake with a valid MAC1).
  void write_cookie_reply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                          std::span<const std::uint8_t> source, async::SteadyTime now,
                          std::span<std::uint8_t, 64> out);

 private:
  Mac cookie_for(std::span<const std::uint8_t> source, async::SteadyTime now);

  Hash mac1_key_;
  secret::Array<32> cookie_key_;
  secret::Array<32> cookie_secret_;
  async::SteadyTime secret_born_{};
  bool secret_set_ = false;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  async::SteadyTime window_start_{};
};

class CookieJar {
 public:
  explicit CookieJar(const PublicKey& peer_public);

  // Fills the two MAC fields at the end of a handshake message we send.
  void add_macs(std::span<std::uint8_t> message, async::SteadyTime now);
  // Opens a cookie reply to the last message we sent; false when it does not authenticate.
  bool consume_reply(std::span<const std::uint8_t> reply, async::SteadyTime now);

 private:
  Hash mac1_key_;
  secret::Array<32> cookie_key_;
  secret::Array<16> cookie_;
  bool has_cookie_ = false;
  async::SteadyTime cookie_born_{};
  Mac last_mac1_{};
  bool sent_mac1_ = false;
};

}  // namespace wg
