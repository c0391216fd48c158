/*
 * Parses, generates and prints WireGuard keys, and derives the public key from a private one. Text
 * for both key types goes through decode_key, which reports bad base64 before a wrong length. A
 * private key keeps two forms: the bytes as given, which to_base64 prints, and a clamped scalar,
 * which public_key multiplies with the base point.
 */
#include "core/encryption/keys.h"

#include <sodium.h>

#include <ostream>
#include <stdexcept>

namespace orvane::encryption {
namespace {

void ensure_sodium() {
  // The static runs sodium_init once, even under concurrent first calls, and keeps its result, so
  // a failure throws again on every later call. A return of 1 means already initialised and
  // passes.
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium initialisation failed");
}

}  // namespace

std::string KeyError::message() const {
  if (kind == Kind::Base64) return "invalid WireGuard key base64: " + decode.message();
  return "invalid WireGuard key length: expected " + std::to_string(kKeySize) + ", got " +
         std::to_string(actual);
}

tl::expected<std::array<std::uint8_t, kKeySize>, KeyError> decode_key(std::string_view text) {
  auto decoded = secret::base64_decode(text);
  if (!decoded) return tl::unexpected(KeyError::base64(decoded.error()));
  if (decoded->size() != kKeySize) return tl::unexpected(KeyError::length(decoded->size()));
  std::array<std::uint8_t, kKeySize> out{};
  std::copy(decoded->span().begin(), decoded->span().end(), out.begin());
  return out;
}

PublicKey::PublicKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

tl::expected<PublicKey, KeyError> PublicKey::from_str(std::string_view text) {
  return decode_key(text).map([](const auto& bytes) { return PublicKey(bytes); });
}

std::string PublicKey::to_base64() const {
  return secret::base64_encode(bytes_);
}

std::string PublicKey::debug() const {
  return "PublicKey(\"" + to_base64() + "\")";
}

std::ostream& operator<<(std::ostream& os, const PublicKey& key) {
  return os << key.to_base64();
}

PrivateKey::PrivateKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept
    : bytes_(bytes), scalar_(bytes) {
  auto s = scalar_.mutable_span();
  // Clamping changes only the scalar copy. The low three bits are cleared to make it a multiple of
  // 8; in the last byte the top bit ends clear and the next one set, so 0xFF becomes 0x3F and then
  // 0x7F.
  s[0] &= 0xF8;
  s[31] &= 0x3F;
  s[31] |= 0x40;
}

PrivateKey PrivateKey::generate() {
  ensure_sodium();
  secret::Array<kKeySize> fresh;
  randombytes_buf(fresh.data(), fresh.size());
  return PrivateKey(fresh.span());
}

PrivateKey PrivateKey::from_bytes(std::span<const std::uint8_t, kKeySize> bytes) noexcept {
  return PrivateKey(bytes);
}

tl::expected<PrivateKey, KeyError> PrivateKey::from_str(std::string_view text) {
  auto decoded = decode_key(text);
  if (!decoded) return tl::unexpected(decoded.error());
  PrivateKey key(*decoded);
  // The decoded array is a plain std::array that does not clear itself; the wipe has to follow the
  // key's construction, which reads it.
  secret::wipe(decoded->data(), decoded->size());
  return key;
}

secret::String PrivateKey::to_base64() const {
  std::string text = secret::base64_encode(bytes_.span());
  secret::String out(text);
  // The plain string holds the key's text too, so it is zeroed once the secret string has been
  // built from it.
  secret::wipe(text.data(), text.size());
  return out;
}

PublicKey PrivateKey::public_key() const {
  ensure_sodium();
  std::array<std::uint8_t, kKeySize> pub{};
  crypto_scalarmult_base(pub.data(), scalar_.data());
  return PublicKey(pub);
}

std::ostream& operator<<(std::ostream& os, const PrivateKey& key) {
  return os << key.debug();
}

}  // namespace orvane::encryption
