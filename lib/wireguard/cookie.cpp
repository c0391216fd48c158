/*
 * Builds and checks the two 16-byte MAC fields that end a handshake message, and carries a cookie
 * from a loaded responder back to the initiator. RateLimiter derives its two keys from its own
 * public key and CookieJar derives the same pair from the peer's, so both sides agree without an
 * exchange. A cookie sealed by write_cookie_reply is opened by consume_reply; add_macs then uses
 * it for MAC2, which mac2_valid recomputes from the sender's address bytes instead of storing
 * anything per sender.
 */
#include "lib/wireguard/cookie.h"

#include <sodium.h>

#include <cstring>

#include "lib/wireguard/aead.h"
#include "lib/wireguard/messages.h"

namespace wg {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Hash labelled_key(std::string_view label, const PublicKey& key) {
  return hash(bytes(label), key);
}

}  // namespace

RateLimiter::RateLimiter(const PublicKey& own_public, std::uint64_t limit)
    : mac1_key_(labelled_key(kLabelMac1, own_public)), limit_(limit) {
  Hash ck = labelled_key(kLabelCookie, own_public);
  std::memcpy(cookie_key_.data(), ck.data(), 32);
}

bool RateLimiter::mac1_valid(std::span<const std::uint8_t> message) const {
  const std::size_t n = message.size();
  // Shorter input would make n - 32 wrap around. In a 148-byte initiation MAC1 covers bytes 0..115
  // and sits at 116..131.
  if (n < 32) return false;
  const Mac expected = mac(mac1_key_, message.first(n - 32));
  return secret::equal(expected, message.subspan(n - 32, 16));
}

Mac RateLimiter::cookie_for(std::span<const std::uint8_t> source, async::SteadyTime now) {
  // One random secret serves all sources for 120 seconds; replacing it invalidates the cookies
  // derived from the old one.
  if (!secret_set_ || now - secret_born_ >= kCookieRefreshTime) {
    randombytes_buf(cookie_secret_.data(), 32);
    secret_born_ = now;
    secret_set_ = true;
  }
  return mac(cookie_secret_.span(), source);
}

bool RateLimiter::mac2_valid(std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> source, async::SteadyTime now) {
  const std::size_t n = message.size();
  if (n < 32) return false;
  Mac cookie = cookie_for(source, now);
  // MAC2 covers MAC1 as well, hence n - 16 and not n - 32.
  const Mac expected = mac(cookie, message.first(n - 16));
  secret::wipe(cookie.data(), cookie.size());
  return secret::equal(expected, message.subspan(n - 16, 16));
}

bool RateLimiter::count_and_check_load(async::SteadyTime now) {
  // A clock that steps back also opens a new window; otherwise the count would not reset until the
  // clock caught up.
  if (now - window_start_ >= std::chrono::seconds(1) || now < window_start_) {
    window_start_ = now;
    count_ = 0;
  }
  // Saturates, because wrapping to 0 would read as no load. With a limit of 10, the eleventh
  // message in a window is the first to return true.
  if (count_ < ~std::uint64_t{0}) ++count_;
  return count_ > limit_;
}

void RateLimiter::write_cookie_reply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                                     std::span<const std::uint8_t> source, async::SteadyTime now,
                                     std::span<std::uint8_t, 64> out) {
  Mac cookie = cookie_for(source, now);
  store_le32(out.data(), kTypeCookieReply);
  store_le32(out.data() + kCookieReceiver, receiver);
  randombytes_buf(out.data() + kCookieNonce, kXNonceLen);
  const std::size_t n = message.size();
  // The message's MAC1 is the associated data, which ties the reply to that one message.
  xaead_seal(cookie_key_.span(),
             std::span<const std::uint8_t, kXNonceLen>(out.data() + kCookieNonce, kXNonceLen),
             cookie, message.subspan(n - 32, 16), out.data() + kCookieSealed);
  secret::wipe(cookie.data(), cookie.size());
}

CookieJar::CookieJar(const PublicKey& peer_public)
    : mac1_key_(labelled_key(kLabelMac1, peer_public)) {
  Hash ck = labelled_key(kLabelCookie, peer_public);
  std::memcpy(cookie_key_.data(), ck.data(), 32);
}

void CookieJar::add_macs(std::span<std::uint8_t> message, async::SteadyTime now) {
  const std::size_t n = message.size();
  // Kept as the associated data for consume_reply; each call replaces it, so only a reply to the
  // latest message opens.
  last_mac1_ = mac(mac1_key_, message.first(n - 32));
  sent_mac1_ = true;
  std::memcpy(message.data() + n - 32, last_mac1_.data(), 16);
  if (has_cookie_ && now - cookie_born_ < kCookieRefreshTime) {
    const Mac mac2 = mac(cookie_.span(), message.first(n - 16));
    std::memcpy(message.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(message.data() + n - 16, 0, 16);
  }
}

bool CookieJar::consume_reply(std::span<const std::uint8_t> reply, async::SteadyTime now) {
  if (!sent_mac1_ || reply.size() != kCookieReplyLen) return false;
  // Opened into a temporary, so a reply that fails to authenticate leaves the stored cookie as it
  // was.
  secret::Array<16> cookie;
  const bool ok =
      xaead_open(cookie_key_.span(),
                 std::span<const std::uint8_t, kXNonceLen>(reply.data() + kCookieNonce, kXNonceLen),
                 reply.subspan(kCookieSealed, 32), last_mac1_, cookie.data());
  if (!ok) return false;
  cookie_ = cookie;
  has_cookie_ = true;
  cookie_born_ = now;
  return true;
}

}  // namespace wg
