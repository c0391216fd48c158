/*
 * Turns a migration inspection and the user's choice into JSON and back, and gives an inspection a
 * text form without its ids. An inspection contains candidates, and each candidate contains a
 * summary; every level has its own reader and writer, so a level only names its own members.
 * Reader and writer must agree on each member name and on which members are optional. A choice has
 * no fixed set of members: its "type" decides what else is read or written.
 */
#include "contract/selection_migration.h"

#include "contract/codecs.h"

namespace orvane::contract {

// Shows states and counts but no ids: two candidates appear as "candidates: <2 redacted>". The
// inspection id, authority, account id and canonical summary are not mentioned at all, so a new
// member stays out until it is added here.
std::string SelectionMigrationInspectionDTO::description() const {
  std::string text = "SelectionMigrationInspectionDTO(status: " + std::string(rawValue(status)) +
                     ", canonical: " + std::string(rawValue(canonical)) + ", candidates: <" +
                     std::to_string(candidates.size()) +
                     " redacted>, invalidArtifactCount: " + std::to_string(invalidArtifactCount) +
                     ", permittedChoices: [";
  // The separator goes before every entry but the first, so no comma trails and an empty list
  // gives "[]".
  for (std::size_t i = 0; i < permittedChoices.size(); ++i) {
    if (i > 0) text += ", ";
    // The prefix is literal text and not derived from the C++ names, so renaming the namespace or
    // the enum does not change the output.
    text += "OrvaneContract.SelectionMigrationChoiceKindDTO.";
    text += rawValue(permittedChoices[i]);
  }
  return text + "])";
}

SelectionSummaryDTO readJson(Tag<SelectionSummaryDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  // The count is read before the flag, so if both members are bad, the count is the one met first.
  auto count = object.required<std::uint32_t>("deselectedCount");
  return SelectionSummaryDTO{count, object.required<bool>("deselectAll")};
}

void writeJson(JsonOut& out, const SelectionSummaryDTO& summary) {
  ObjectWriter object(out);
  object.put("deselectedCount", summary.deselectedCount);
  object.put("deselectAll", summary.deselectAll);
}

SelectionMigrationCandidateDTO readJson(Tag<SelectionMigrationCandidateDTO>, const JsonIn& json,
                                        Path& path) {
  ObjectReader object(json, path);
  auto id = object.required<std::string>("candidateId");
  // Initializers in braces run from left to right, so id is moved into the result before the
  // summary is read; it is not used again.
  return SelectionMigrationCandidateDTO{std::move(id),
                                        object.required<SelectionSummaryDTO>("summary")};
}

void writeJson(JsonOut& out, const SelectionMigrationCandidateDTO& candidate) {
  ObjectWriter object(out);
  object.put("candidateId", candidate.candidateId);
  object.put("summary", candidate.summary);
}

// Every member but canonicalSummary is required. An inspection without candidates must therefore
// still carry the "candidates" member, as an empty list.
SelectionMigrationInspectionDTO readJson(Tag<SelectionMigrationInspectionDTO>, const JsonIn& json,
                                         Path& path) {
  ObjectReader object(json, path);
  SelectionMigrationInspectionDTO inspection;
  inspection.inspectionId = object.required<std::string>("inspectionId");
  inspection.managementAuthority = object.required<std::string>("managementAuthority");
  inspection.accountId = object.required<std::string>("accountId");
  inspection.status = object.required<SelectionMigrationStatusDTO>("status");
  inspection.canonical = object.required<SelectionRecordStateDTO>("canonical");
  // The summary may be absent whatever the canonical state is; the two are not compared here.
  inspection.canonicalSummary = object.optional<SelectionSummaryDTO>("canonicalSummary");
  inspection.candidates =
      object.required<std::vector<SelectionMigrationCandidateDTO>>("candidates");
  inspection.invalidArtifactCount = object.required<std::uint32_t>("invalidArtifactCount");
  inspection.permittedChoices =
      object.required<std::vector<SelectionMigrationChoiceKindDTO>>("permittedChoices");
  return inspection;
}

void writeJson(JsonOut& out, const SelectionMigrationInspectionDTO& inspection) {
  ObjectWriter object(out);
  object.put("inspectionId", inspection.inspectionId);
  object.put("managementAuthority", inspection.managementAuthority);
  object.put("accountId", inspection.accountId);
  object.put("status", inspection.status);
  object.put("canonical", inspection.canonical);
  // Pairs with the optional read above; the other members use put because the reader requires
  // them.
  object.putOptional("canonicalSummary", inspection.canonicalSummary);
  object.put("candidates", inspection.candidates);
  object.put("invalidArtifactCount", inspection.invalidArtifactCount);
  object.put("permittedChoices", inspection.permittedChoices);
}

// The "type" is read first and selects the factory. Only importLegacy asks for "candidateId", so
// that member is required there and is not looked at for the other two kinds.
SelectionMigrationChoiceDTO readJson(Tag<SelectionMigrationChoiceDTO>, const JsonIn& json,
                                     Path& path) {
  ObjectReader object(json, path);
  switch (object.required<SelectionMigrationChoiceKindDTO>("type")) {
    case SelectionMigrationChoiceKindDTO::importLegacy:
      return SelectionMigrationChoiceDTO::importLegacy(object.required<std::string>("candidateId"));
    case SelectionMigrationChoiceKindDTO::keepCanonical:
      return SelectionMigrationChoiceDTO::keepCanonical();
    case SelectionMigrationChoiceKindDTO::resetToDeselectAll:
      return SelectionMigrationChoiceDTO::resetToDeselectAll();
  }
  // Reached only if the kind is none of the three cases. The switch has no default, so a compiler
  // can warn about a new enumerator, and corrupt must not return, since no value follows it.
  corrupt(path);
}

void writeJson(JsonOut& out, const SelectionMigrationChoiceDTO& choice) {
  ObjectWriter object(out);
  object.put("type", choice.kind());
  // The other kinds hold an empty candidate id, so writing it would add a member without meaning
  // that the reader never asks for.
  if (choice.kind() == SelectionMigrationChoiceKindDTO::importLegacy) {
    object.put("candidateId", choice.candidateId());
  }
}

// Covers the same seven types that the header declares. The three enums have no reader or writer
// written out above.
ORVANE_CONTRACT_JSON(SelectionMigrationChoiceKindDTO)
ORVANE_CONTRACT_JSON(SelectionMigrationStatusDTO)
ORVANE_CONTRACT_JSON(SelectionRecordStateDTO)
ORVANE_CONTRACT_JSON(SelectionSummaryDTO)
ORVANE_CONTRACT_JSON(SelectionMigrationCandidateDTO)
ORVANE_CONTRACT_JSON(SelectionMigrationInspectionDTO)
ORVANE_CONTRACT_JSON(SelectionMigrationChoiceDTO)

}  // namespace orvane::contract
