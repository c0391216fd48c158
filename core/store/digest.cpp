/*
 * Computes SHA-256 through OpenSSL's EVP interface and renders digests as lowercase hex. Each
 * hashing call builds its own context, so calls share no state, and an OpenSSL failure surfaces as
 * std::runtime_error.
 */
#include "core/store/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace orvane::store::digest {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One computation: any number of update calls, then a single finish, because EVP_DigestFinal_ex
// closes the context to further updates.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is unavailable");
    }
  }
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("SHA-256 failed");
  }
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != out.size()) {
      throw std::runtime_error("SHA-256 failed");
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xA7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return hex(sha256(bytes));
}

std::string framed_sha256_hex(std::initializer_list<std::string_view> parts) {
  Sha256 hash;
  for (std::string_view part : parts) {
    std::uint8_t length[8];
    std::uint64_t n = part.size();
    // Least significant byte first: a part of 300 bytes is preceded by 2C 01 and six zero bytes.
    // The prefixes keep {"ab", "c"} and {"a", "bc"} apart, which plain concatenation would hash
    // alike.
    for (auto& byte : length) {
      byte = static_cast<std::uint8_t>(n & 0xFF);
      n >>= 8;
    }
    hash.update(length, sizeof length);
    hash.update(part.data(), part.size());
  }
  return hex(hash.finish());
}

}  // namespace orvane::store::digest
