/*
 * Pins the byte form of the fence record and the set arithmetic of its pending bits. The record
 * tests start from one valid encoding, change bytes or length, and decode the result, so a failure
 * points to the change made. Together they fix the field offsets, the error each fault gives and
 * which fault wins when a record has several. The encoding has no padding, so resizing or moving
 * one field shifts the offsets written out here.
 */
#include "contract/fence_record.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::contract {
namespace {

using K = FenceCodecError::Kind;

// Fields hold distinct, non-zero bytes where they can, so a field written at the wrong offset or
// in the wrong byte order shows up. The revision, for example, has eight different bytes: 0x08
// must land at 38 and 0x01 at 45.
std::vector<std::uint8_t> validRecord() {
  FenceRecord r;
  for (std::size_t i = 0; i < 32; ++i) r.installationId[i] = static_cast<std::uint8_t>(i + 1);
  r.installationRevision = 0x0102030405060708ull;
  r.installationState = InstallationState::active;
  r.authLogoutGeneration = 7;
  r.activeAuthEpoch = 9;
  for (std::size_t i = 0; i < 16; ++i) r.operationId[i] = static_cast<std::uint8_t>(0xa0 + i);
  r.tombstoneKind = TombstoneKind::signOut;
  r.pendingBits = FencePendingBits{5};
  r.onDemandRestoreIntent = OnDemandRestoreIntent::enabled;
  return r.encode();
}

TEST(FenceRecord, RoundTripsTheEightyTwoByteLayout) {
  auto bytes = validRecord();
  ASSERT_EQ(bytes.size(), 82u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6),
            (std::vector<std::uint8_t>{'O', 'V', 'F', '1', 1, 0}));
  // Unaligned little-endian fields at their fixed offsets.
  EXPECT_EQ(bytes[38], 0x08);
  EXPECT_EQ(bytes[45], 0x01);
  EXPECT_EQ(bytes[46], 1);
  EXPECT_EQ(bytes[47], 7);
  EXPECT_EQ(bytes[55], 9);
  EXPECT_EQ(bytes[63], 0xa0);
  EXPECT_EQ(bytes[79], 1);
  EXPECT_EQ(bytes[80], 5);
  EXPECT_EQ(bytes[81], 2);
  auto decoded = FenceRecord::decode(bytes);
  ASSERT_TRUE(decoded);
  // Encoding again compares all 82 bytes, which also covers fields not checked singly, such as the
  // installation id at 6 to 37.
  EXPECT_EQ(decoded->encode(), bytes);
  EXPECT_EQ(decoded->installationRevision, 0x0102030405060708ull);
  EXPECT_EQ(decoded->pendingBits, FencePendingBits{5});
}

TEST(FenceRecord, OneAsLittleEndianSixtyFourBits) {
  auto bytes = validRecord();
  // With the other seven bytes cleared, a big-endian reader would give 2^56 here instead of 1.
  std::fill(bytes.begin() + 38, bytes.begin() + 46, 0);
  bytes[38] = 1;
  EXPECT_EQ(FenceRecord::decode(bytes)->installationRevision, 1u);
}

TEST(FenceRecord, ShapeFaults) {
  auto valid = validRecord();
  auto withVersion2 = std::vector<std::uint8_t>{'O', 'V', 'F', '1', 2, 0};
  auto longer = valid;
  longer.push_back(0);
  auto shorter = std::vector<std::uint8_t>(valid.begin(), valid.end() - 1);
  auto badMagic = valid;
  badMagic[0] = 'X';
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    FenceCodecError error;
    std::string text;
  };
  // The version is judged as soon as its two bytes are in: the six-byte version 2 input is
  // unsupported, not truncated, while five bytes are still truncated.
  std::vector<Case> cases{
      {"empty", {}, {K::truncated, 0, {}}, "fence record truncated"},
      {"three bytes", {'O', 'V', 'F'}, {K::truncated, 0, {}}, "fence record truncated"},
      {"magic and one byte", {'O', 'V', 'F', '1', 1}, {K::truncated, 0, {}}, "fence record truncated"},
      {"version 2", withVersion2, {K::unsupportedVersion, 2, {}}, "unsupported fence schema version 2"},
      {"bad magic", badMagic, {K::badMagic, 0, {}}, "fence record magic mismatch"},
      {"one byte more", longer, {K::trailingData, 0, {}}, "fence record carries trailing data"},
      {"one byte less", shorter, {K::truncated, 0, {}}, "fence record truncated"},
  };
  for (const auto& c : cases) {
    auto decoded = FenceRecord::decode(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
    EXPECT_EQ(decoded.error().text(), c.text) << c.name;
  }
}

TEST(FenceRecord, EveryOutOfRangeEnumeratedByte) {
  struct Field {
    std::size_t offset;
    const char* name;
    std::vector<int> valid;
  };
  std::vector<Field> fields{{46, "installationState", {1, 2}},
                            {79, "tombstoneKind", {0, 1, 2, 3}},
                            {80, "pendingBits", {0, 1, 2, 3, 4, 5, 6, 7}},
                            {81, "onDemandRestoreIntent", {0, 1, 2}}};
  for (const auto& field : fields) {
    // An int is needed because a one-byte counter would wrap from 255 to 0 and never end the loop.
    for (int value = 0; value < 256; ++value) {
      auto bytes = validRecord();
      bytes[field.offset] = static_cast<std::uint8_t>(value);
      auto decoded = FenceRecord::decode(bytes);
      bool valid = std::find(field.valid.begin(), field.valid.end(), value) != field.valid.end();
      if (valid) {
        EXPECT_TRUE(decoded) << field.name << " " << value;
        continue;
      }
      ASSERT_FALSE(decoded) << field.name << " " << value;
      EXPECT_EQ(decoded.error(), (FenceCodecError{K::invalidEnumValue, 0, field.name}));
      EXPECT_EQ(decoded.error().text(), std::string("fence record field out of range: ") + field.name);
    }
  }
}

TEST(FenceRecord, FirstFaultInByteOrderDecides) {
  // An installation state of 0 in a record cut short further on still names the state.
  for (int state : {0, 3}) {
    auto bytes = validRecord();
    bytes[46] = static_cast<std::uint8_t>(state);
    // Fifty bytes keep the state at 46 but only three of the eight bytes of the next field, so a
    // decoder that checked the total length first would report truncation with no field name.
    bytes.resize(50);
    auto decoded = FenceRecord::decode(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().field, "installationState");
  }
}

TEST(FencePendingBits, SetOperations) {
  FencePendingBits a{0b011};
  FencePendingBits b{0b110};
  EXPECT_EQ(a.unionWith(b).rawValue, 0b111);
  EXPECT_EQ(a.intersection(b).rawValue, 0b010);
  EXPECT_EQ(a.symmetricDifference(b).rawValue, 0b101);
  EXPECT_EQ(a.subtracting(b).rawValue, 0b001);
  // a is 0b011 and b is 0b110, so this pair of checks requires signOutCleanup to include bit
  // 0b001.
  EXPECT_TRUE(a.contains(FencePendingBits::signOutCleanup()));
  EXPECT_FALSE(b.contains(FencePendingBits::signOutCleanup()));
  EXPECT_TRUE(FencePendingBits{0b010}.isSubset(a));
  EXPECT_TRUE(FencePendingBits{}.empty());
  EXPECT_TRUE(FencePendingBits{1}.isDisjoint(FencePendingBits{6}));
  auto c = a;
  c.remove(FencePendingBits{1});
  c.insert(FencePendingBits{4});
  EXPECT_EQ(c.rawValue, 0b110);
}

}  // namespace
}  // namespace orvane::contract
