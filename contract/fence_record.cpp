/*
 * Turns a fence record into its fixed little-endian byte layout and back. Decoding walks the input
 * once with a cursor, taking the fields in the order encoding appends them, and returns the first
 * fault as an error value instead of a partly filled record. The layout is written out twice, so a
 * field added, resized or moved on one side must change on the other and in the declared size.
 */
#include "contract/fence_record.h"

#include <algorithm>

namespace orvane::contract {

std::string FenceCodecError::text() const {
  switch (kind) {
    case Kind::unsupportedVersion:
      return "unsupported fence schema version " + std::to_string(version);
    case Kind::invalidEnumValue:
      return "fence record field out of range: " + field;
    case Kind::badMagic:
      return "fence record magic mismatch";
    case Kind::truncated:
      return "fence record truncated";
    case Kind::trailingData:
      return "fence record carries trailing data";
  }
  return "fence record truncated";
}

namespace {

struct Cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  // `at` never passes the end, so the subtraction cannot wrap, whereas `at + n` could for a huge
  // `n`. On failure `at` and `out` stay as they were.
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (bytes.size() - at < n) return false;
    out = bytes.subspan(at, n);
    at += n;
    return true;
  }
};

// Goes from the last byte, the most significant, to the first: hex 34 12 gives 0x12, then 0x1234.
// Takes at most 8 bytes.
std::uint64_t le(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

void putLe(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

FenceCodecError err(FenceCodecError::Kind kind) { return FenceCodecError{kind, 0, {}}; }
FenceCodecError enumErr(const char* field) {
  return FenceCodecError{FenceCodecError::Kind::invalidEnumValue, 0, field};
}

}  // namespace

tl::expected<FenceRecord, FenceCodecError> FenceRecord::decode(std::span<const std::uint8_t> bytes) {
  using K = FenceCodecError::Kind;
  Cursor c{bytes};
  std::span<const std::uint8_t> b;
  FenceRecord r;
  if (!c.take(4, b)) return tl::unexpected(err(K::truncated));
  if (!std::equal(b.begin(), b.end(), magic.begin())) return tl::unexpected(err(K::badMagic));
  if (!c.take(2, b)) return tl::unexpected(err(K::truncated));
  auto version = static_cast<std::uint16_t>(le(b));
  // Checked before the rest is read, so a record of another version with a shorter layout is
  // reported as unsupported, not truncated.
  if (version != kSchemaVersion) {
    return tl::unexpected(FenceCodecError{K::unsupportedVersion, version, {}});
  }
  if (!c.take(32, b)) return tl::unexpected(err(K::truncated));
  std::copy(b.begin(), b.end(), r.installationId.begin());
  if (!c.take(8, b)) return tl::unexpected(err(K::truncated));
  r.installationRevision = le(b);
  if (!c.take(1, b)) return tl::unexpected(err(K::truncated));
  if (b[0] != 1 && b[0] != 2) return tl::unexpected(enumErr("installationState"));
  r.installationState = static_cast<InstallationState>(b[0]);
  if (!c.take(8, b)) return tl::unexpected(err(K::truncated));
  r.authLogoutGeneration = le(b);
  if (!c.take(8, b)) return tl::unexpected(err(K::truncated));
  r.activeAuthEpoch = le(b);
  if (!c.take(16, b)) return tl::unexpected(err(K::truncated));
  std::copy(b.begin(), b.end(), r.operationId.begin());
  if (!c.take(1, b)) return tl::unexpected(err(K::truncated));
  if (b[0] > 3) return tl::unexpected(enumErr("tombstoneKind"));
  r.tombstoneKind = static_cast<TombstoneKind>(b[0]);
  if (!c.take(1, b)) return tl::unexpected(err(K::truncated));
  // The mask is all ones from bit 0, so a plain comparison finds any undefined bit: 7 passes, 8
  // fails.
  if (b[0] > FencePendingBits::kValidMask) return tl::unexpected(enumErr("pendingBits"));
  r.pendingBits = FencePendingBits{b[0]};
  if (!c.take(1, b)) return tl::unexpected(err(K::truncated));
  if (b[0] > 2) return tl::unexpected(enumErr("onDemandRestoreIntent"));
  r.onDemandRestoreIntent = static_cast<OnDemandRestoreIntent>(b[0]);
  // The fields above add up to 4+2+32+8+1+8+8+16+1+1+1 = 82 bytes, so an 83-byte input ends here.
  if (c.at != bytes.size()) return tl::unexpected(err(K::trailingData));
  return r;
}

// Writes the values as they stand; the range checks are in `decode`.
std::vector<std::uint8_t> FenceRecord::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(kSize);
  out.insert(out.end(), magic.begin(), magic.end());
  putLe(out, kSchemaVersion, 2);
  out.insert(out.end(), installationId.begin(), installationId.end());
  putLe(out, installationRevision, 8);
  out.push_back(static_cast<std::uint8_t>(installationState));
  putLe(out, authLogoutGeneration, 8);
  putLe(out, activeAuthEpoch, 8);
  out.insert(out.end(), operationId.begin(), operationId.end());
  out.push_back(static_cast<std::uint8_t>(tombstoneKind));
  out.push_back(pendingBits.rawValue);
  out.push_back(static_cast<std::uint8_t>(onDemandRestoreIntent));
  return out;
}

}  // namespace orvane::contract
