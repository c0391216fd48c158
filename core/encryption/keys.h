// The device's X25519 key pair. The same pair is the WireGuard identity and the key that seals
// every management and rendezvous message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lib/secret/encoding.h"
#include "lib/secret/secret.h"

namespace orvane::encryption {

inline constexpr std::size_t kKeySize = 32;

// Failure of parsing a key text.
struct KeyError {
  enum class Kind { Base64, Length };
  Kind kind = Kind::Length;
  // The decoder's fault, for Base64.
  secret::DecodeError decode{};
  // The decoded byte count, for Length.
  std::size_t actual = 0;

  static KeyError base64(secret::DecodeError fault) { return {Kind::Base64, fault, 0}; }
  static KeyError length(std::size_t actual) { return {Kind::Length, {}, actual}; }

  // "invalid WireGuard key base64: ..." or "invalid WireGuard key length: expected 32, got N".
  // Carries neither the text nor its characters, so it is safe to log as it stands.
  std::string message() const;
  friend bool operator==(const KeyError&, const KeyError&) = default;
};

// The one parser behind both key types: canonical, padded standard base64 of exactly 32 bytes.
tl::expected<std::array<std::uint8_t, kKeySize>, KeyError> decode_key(std::string_view text);

class PublicKey {
 public:
  // Any 32 bytes are a public key; no point validation takes place.
  explicit PublicKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept;
  static tl::expected<PublicKey, KeyError> from_str(std::string_view text);

  std::string to_base64() const;
  // "PublicKey(\"<base64>\")".
  std::string debug() const;
  std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return bytes_; }

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

// Displays as its base64 text.
std::ostream& operator<<(std::ostream& os, const PublicKey& key);

class PrivateKey {
 public:
  // 32 bytes from the secure random source, kept unchanged.
  static PrivateKey generate();
  static PrivateKey from_bytes(std::span<const std::uint8_t, kKeySize> bytes) noexcept;
  static tl::expected<PrivateKey, KeyError> from_str(std::string_view text);

  // The bytes as given (not clamped), so a parsed key prints back as the same text. The only way
  // to a private key's text; the profile store persists it.
  secret::String to_base64() const;
  // X25519 of the clamped scalar with the base point.
  PublicKey public_key() const;
  // "PrivateKey([redacted])", whatever the key.
  std::string debug() const { return "PrivateKey([redacted])"; }

  std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return bytes_.span(); }
  // The RFC 7748 clamped scalar that every key agreement uses.
  std::span<const std::uint8_t, kKeySize> scalar() const noexcept { return scalar_.span(); }

 private:
  explicit PrivateKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept;
  secret::Array<kKeySize> bytes_;
  secret::Array<kKeySize> scalar_;
};

// A private key never reaches a log: its only text form here is the redacted one.
std::ostream& operator<<(std::ostream& os, const PrivateKey& key);

}  // namespace orvane::encryption
