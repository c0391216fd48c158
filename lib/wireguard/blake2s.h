// BLAKE2s (RFC 7693) and the keyed constructions built on it: MAC, HMAC and the HKDF chain of
// the handshake. Written here because the handshake needs keyed hashing with 16- and 32-byte
// outputs in tight loops, where a generic digest API costs a context allocation per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wg {

inline constexpr std::size_t kHashLen = 32;
using Hash = std::array<std::uint8_t, kHashLen>;

class Blake2s {
 public:
  // out_len in 1..32; key may be empty or up to 32 bytes.
  explicit Blake2s(std::size_t out_len = kHashLen, std::span<const std::uint8_t> key = {});
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void update(std::span<const std::uint8_t> data);
  // Writes out_len bytes; the object must not be used afterwards.
  void final(std::span<std::uint8_t> out);

 private:
  void compress(const std::uint8_t* block, bool last);

  std::array<std::uint32_t, 8> h_{};
  std::array<std::uint32_t, 2> t_{};
  std::array<std::uint8_t, 64> buf_{};
  std::size_t buf_len_ = 0;
  std::size_t out_len_;
};

// HASH(a || b)
Hash hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
// Keyed BLAKE2s with a 16-byte output.
std::array<std::uint8_t, 16> mac(std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> data);
// HMAC-BLAKE2s(key, data)
Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HKDF over HMAC-BLAKE2s: fills outs[0..n) (n = 1..3) from chaining key ck and input.
void kdf(std::span<const std::uint8_t> ck, std::span<const std::uint8_t> input,
         std::span<Hash*> outs);

}  // namespace wg
