// An inspection of the stored route selection, its candidates and the user's decision.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/codec.h"
#include "contract/enum_text.h"

namespace orvane::contract {

// These values are used twice: as the list of choices that an inspection permits and as the kind
// of the choice made.
enum class SelectionMigrationChoiceKindDTO { keepCanonical, importLegacy, resetToDeselectAll };
enum class SelectionMigrationStatusDTO { ready, attributionRequired, conflict, invalidData };
// A record that is missing and a record that cannot be used are separate states, so do not test
// for valid alone when the difference matters.
enum class SelectionRecordStateDTO { absent, valid, invalid };

// The texts are matched to the enumerators by position, and this table, like the two after it, has
// no fallback value. Keep the order equal to the enum: importLegacy is 1 and "importLegacy" is
// names[1].
template <>
struct EnumText<SelectionMigrationChoiceKindDTO> {
  static constexpr std::array<std::string_view, 3> names{"keepCanonical", "importLegacy",
                                                         "resetToDeselectAll"};
};
template <>
struct EnumText<SelectionMigrationStatusDTO> {
  static constexpr std::array<std::string_view, 4> names{"ready", "attributionRequired", "conflict",
                                                         "invalidData"};
};
template <>
struct EnumText<SelectionRecordStateDTO> {
  static constexpr std::array<std::string_view, 3> names{"absent", "valid", "invalid"};
};

// The count and the flag are independent members: deselectAll can be true while the count is 0, so
// a count of 0 alone does not mean that everything is selected.
struct SelectionSummaryDTO {
  std::uint32_t deselectedCount = 0;
  bool deselectAll = false;
  bool operator==(const SelectionSummaryDTO&) const = default;
};

struct SelectionMigrationCandidateDTO {
  std::string candidateId;
  SelectionSummaryDTO summary;

  // Another name for candidateId, not a second field, so it has no JSON member of its own.
  const std::string& id() const { return candidateId; }
  bool operator==(const SelectionMigrationCandidateDTO&) const = default;
};

struct SelectionMigrationInspectionDTO {
  std::string inspectionId;
  std::string managementAuthority;
  std::string accountId;
  // A default-built inspection already says ready and absent. Code that fills one by hand must set
  // both; readJson requires both, so the defaults do not survive a read.
  SelectionMigrationStatusDTO status = SelectionMigrationStatusDTO::ready;
  SelectionRecordStateDTO canonical = SelectionRecordStateDTO::absent;
  std::optional<SelectionSummaryDTO> canonicalSummary;
  std::vector<SelectionMigrationCandidateDTO> candidates;
  std::uint32_t invalidArtifactCount = 0;
  // Lists what may be chosen, but SelectionMigrationChoiceDTO does not know this list, so a choice
  // has to be compared with it separately.
  std::vector<SelectionMigrationChoiceKindDTO> permittedChoices;

  std::string description() const;
  std::string debugDescription() const { return description(); }
  bool operator==(const SelectionMigrationInspectionDTO&) const = default;
};

// The user's decision: import a legacy candidate, keep the canonical record, or reset.
class SelectionMigrationChoiceDTO {
 public:
  // The id is taken by value and moved on, so a caller that passes a temporary pays for no copy.
  // It is not checked, and an empty id is accepted.
  static SelectionMigrationChoiceDTO importLegacy(std::string candidateId) {
    return {SelectionMigrationChoiceKindDTO::importLegacy, std::move(candidateId)};
  }
  static SelectionMigrationChoiceDTO keepCanonical() {
    return {SelectionMigrationChoiceKindDTO::keepCanonical, {}};
  }
  static SelectionMigrationChoiceDTO resetToDeselectAll() {
    return {SelectionMigrationChoiceKindDTO::resetToDeselectAll, {}};
  }

  SelectionMigrationChoiceKindDTO kind() const { return kind_; }
  // The candidate of an `importLegacy` choice; empty for the other kinds.
  const std::string& candidateId() const { return candidateId_; }
  // Compares kind and id. The factories give the other kinds an empty id, so any two keepCanonical
  // choices are equal.
  bool operator==(const SelectionMigrationChoiceDTO&) const = default;

 private:
  // Private, so a candidate id can be given only through importLegacy. It is not explicit because
  // the factories return a braced list, which an explicit constructor would refuse.
  SelectionMigrationChoiceDTO(SelectionMigrationChoiceKindDTO kind, std::string candidateId)
      : kind_(kind), candidateId_(std::move(candidateId)) {}
  SelectionMigrationChoiceKindDTO kind_;
  std::string candidateId_;
};

ORVANE_CONTRACT_DECLARE_JSON(SelectionMigrationChoiceKindDTO)
ORVANE_CONTRACT_DECLARE_JSON(SelectionMigrationStatusDTO)
ORVANE_CONTRACT_DECLARE_JSON(SelectionRecordStateDTO)
ORVANE_CONTRACT_DECLARE_JSON(SelectionSummaryDTO)
ORVANE_CONTRACT_DECLARE_JSON(SelectionMigrationCandidateDTO)
ORVANE_CONTRACT_DECLARE_JSON(SelectionMigrationInspectionDTO)
ORVANE_CONTRACT_DECLARE_JSON(SelectionMigrationChoiceDTO)

}  // namespace orvane::contract
