/*
 * Computes BLAKE2s digests and builds a keyed MAC, HMAC and a chained key derivation on them. A
 * Blake2s object takes data through update, which buffers one 64-byte block and compresses it once
 * more data follows; final then pads and compresses the last block. Since final does not reset the
 * state, an object serves for one digest.
 */
#include "lib/wireguard/blake2s.h"

#include <cstring>
#include <stdexcept>

#include "lib/secret/secret.h"

namespace wg {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Each row is a permutation of 0 to 15, so a round uses each message word once; the ten rows make
// the ten rounds.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

}  // namespace

Blake2s::Blake2s(std::size_t out_len, std::span<const std::uint8_t> key) : out_len_(out_len) {
  if (out_len == 0 || out_len > 32 || key.size() > 32)
    throw std::invalid_argument("blake2s params");
  h_ = kIv;
  // Packs digest length, key length and the fixed fanout and depth of 1 into the first word: a
  // 32-byte key with a 16-byte digest gives 0x01012010.
  h_[0] ^= 0x01010000u ^ (std::uint32_t(key.size()) << 8) ^ std::uint32_t(out_len);
  if (!key.empty()) {
    std::memcpy(buf_.data(), key.data(), key.size());
    // The key takes a whole block of its own. Marking it full makes the first non-empty update
    // compress it, or final if no data follows.
    buf_len_ = 64;
  }
}

Blake2s::~Blake2s() {
  secret::wipe(h_.data(), sizeof(h_));
  secret::wipe(buf_.data(), buf_.size());
}

// Folds one 64-byte block into h_. t_ must already count the block's bytes, and last must be true
// for the final block alone.
void Blake2s::compress(const std::uint8_t* block, bool last) {
  std::uint32_t m[16];
  std::uint32_t v[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  secret::wipe(m, sizeof(m));
  secret::wipe(v, sizeof(v));
}

void Blake2s::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // The last block must be kept back for the finalisation flag.
    if (buf_len_ == 64) {
      t_[0] += 64;
      // t_ is a 64-bit byte count in two words; a sum below 64 means the low one wrapped:
      // 0xFFFFFFC0 + 64 gives 0, so the high one is raised.
      if (t_[0] < 64) ++t_[1];
      compress(buf_.data(), false);
      buf_len_ = 0;
    }
    std::size_t take = std::min<std::size_t>(64 - buf_len_, n);
    std::memcpy(buf_.data() + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
  }
}

void Blake2s::final(std::span<std::uint8_t> out) {
  if (out.size() < out_len_) throw std::invalid_argument("blake2s output");
  // Counts the real bytes, not the zero padding: 3 buffered bytes add 3 and are followed by 61
  // zeros.
  t_[0] += std::uint32_t(buf_len_);
  if (t_[0] < buf_len_) ++t_[1];
  std::memset(buf_.data() + buf_len_, 0, 64 - buf_len_);
  compress(buf_.data(), true);
  std::uint8_t full[32];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) full[4 * i + j] = std::uint8_t(h_[i] >> (8 * j));
  }
  std::memcpy(out.data(), full, out_len_);
  secret::wipe(full, sizeof(full));
}

// Hashes a followed by b with no separator, so "ab" and "c" give the same result as "a" and "bc".
Hash hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Blake2s h;
  h.update(a);
  h.update(b);
  Hash out;
  h.final(out);
  return out;
}

// Uses the keyed mode of BLAKE2s, not HMAC, so a key over 32 bytes makes the constructor throw.
std::array<std::uint8_t, 16> mac(std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> data) {
  Blake2s h(16, key);
  h.update(data);
  std::array<std::uint8_t, 16> out;
  h.final(out);
  return out;
}

namespace {

// HMAC over a followed by b, without joining them in a buffer. Keys over the 64-byte block size
// are hashed first, shorter ones padded with zeros.
Hash hmac2(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
           std::span<const std::uint8_t> b) {
  std::uint8_t k[64] = {};
  if (key.size() > 64) {
    Hash kh = hash(key);
    std::memcpy(k, kh.data(), kh.size());
    secret::wipe(kh.data(), kh.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Hash inner;
  {
    Blake2s h;
    h.update(pad);
    h.update(a);
    h.update(b);
    h.final(inner);
  }
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Hash out;
  {
    Blake2s h;
    h.update(pad);
    h.update(inner);
    h.final(out);
  }
  secret::wipe(k, sizeof(k));
  secret::wipe(pad, sizeof(pad));
  secret::wipe(inner.data(), inner.size());
  return out;
}

}  // namespace

Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return hmac2(key, data, {});
}

// Extracts prk from ck and input, then chains: the first output is HMAC(prk, 1), the second
// HMAC(prk, first || 2). ck and input are not read after prk is made, so an output may overwrite
// ck.
void kdf(std::span<const std::uint8_t> ck, std::span<const std::uint8_t> input,
         std::span<Hash*> outs) {
  Hash prk = hmac(ck, input);
  Hash prev{};
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const std::uint8_t counter = std::uint8_t(i + 1);
    std::span<const std::uint8_t> prev_span =
        i == 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(prev);
    Hash t = hmac2(prk, prev_span, std::span<const std::uint8_t>(&counter, 1));
    *outs[i] = t;
    prev = t;
    secret::wipe(t.data(), t.size());
  }
  secret::wipe(prk.data(), prk.size());
  secret::wipe(prev.data(), prev.size());
}

}  // namespace wg
