// The installation fence the desktop application keeps in the tunnel's provider configuration
// under "orvane.fence.v1": one 82-byte record, decoded strictly (each enumerated byte checked as
// it is read, nothing after the last field). The application writes it; the provider reads it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::contract {

inline constexpr std::string_view kFenceConfigurationKey = "orvane.fence.v1";

enum class InstallationState : std::uint8_t { active = 1, uninstalling = 2 };
enum class TombstoneKind : std::uint8_t { none = 0, signOut = 1, uninstall = 2, reactivationPending = 3 };
enum class OnDemandRestoreIntent : std::uint8_t { absent = 0, disabled = 1, enabled = 2 };

// A set of flags over one byte; bits 0 to 2 are defined.
struct FencePendingBits {
  std::uint8_t rawValue = 0;

  static constexpr std::uint8_t kSignOutCleanup = 1;  // the sign-out consumption is still owed
  static constexpr std::uint8_t kValidMask = 0x07;

  static constexpr FencePendingBits signOutCleanup() { return {kSignOutCleanup}; }
  constexpr bool empty() const { return rawValue == 0; }
  constexpr bool contains(FencePendingBits other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool isDisjoint(FencePendingBits other) const { return (rawValue & other.rawValue) == 0; }
  constexpr FencePendingBits unionWith(FencePendingBits other) const {
    return {static_cast<std::uint8_t>(rawValue | other.rawValue)};
  }
  constexpr FencePendingBits intersection(FencePendingBits other) const {
    return {static_cast<std::uint8_t>(rawValue & other.rawValue)};
  }
  constexpr FencePendingBits symmetricDifference(FencePendingBits other) const {
    return {static_cast<std::uint8_t>(rawValue ^ other.rawValue)};
  }
  constexpr FencePendingBits subtracting(FencePendingBits other) const {
    return {static_cast<std::uint8_t>(rawValue & ~other.rawValue)};
  }
  constexpr void insert(FencePendingBits other) { rawValue |= other.rawValue; }
  constexpr void remove(FencePendingBits other) { rawValue &= static_cast<std::uint8_t>(~other.rawValue); }
  constexpr bool isSubset(FencePendingBits other) const { return other.contains(*this); }
  constexpr bool isSuperset(FencePendingBits other) const { return contains(other); }
  friend constexpr bool operator==(FencePendingBits, FencePendingBits) = default;
};

struct FenceCodecError {
  enum class Kind { unsupportedVersion, invalidEnumValue, badMagic, truncated, trailingData };
  Kind kind = Kind::truncated;
  std::uint16_t version = 0;  // unsupportedVersion
  std::string field;          // invalidEnumValue: a fixed field name, never input

  std::string text() const;
  friend bool operator==(const FenceCodecError&, const FenceCodecError&) = default;
};

struct FenceRecord {
  static constexpr std::array<std::uint8_t, 4> magic{'O', 'V', 'F', '1'};
  static constexpr std::uint16_t kSchemaVersion = 1;
  static constexpr std::size_t kSize = 82;

  std::array<std::uint8_t, 32> installationId{};
  std::uint64_t installationRevision = 0;
  InstallationState installationState = InstallationState::active;
  std::uint64_t authLogoutGeneration = 0;
  std::uint64_t activeAuthEpoch = 0;
  std::array<std::uint8_t, 16> operationId{};
  TombstoneKind tombstoneKind = TombstoneKind::none;
  FencePendingBits pendingBits;
  OnDemandRestoreIntent onDemandRestoreIntent = OnDemandRestoreIntent::absent;

  // Positions count from the first byte of `bytes`.
  static tl::expected<FenceRecord, FenceCodecError> decode(std::span<const std::uint8_t> bytes);
  // The 82 bytes the desktop application stores.
  std::vector<std::uint8_t> encode() const;

  friend bool operator==(const FenceRecord&, const FenceRecord&) = default;
};

}  // namespace orvane::contract
