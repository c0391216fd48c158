/*
 * Converts the receipt of a selection change to JSON and back and gives it a short text form.
 * Whether the change was persisted is held in memory as an optional failure reason, while the JSON
 * spells it out as a "type" with a "reason" only for a failure. The readers and writers here
 * translate between the two.
 */
#include "contract/selection_receipt.h"

#include "contract/codecs.h"

namespace orvane::contract {
namespace {

// Exists only for the "type" member of the JSON; the class itself stores no kind.
enum class PersistenceKind { persisted, notPersisted };

}  // namespace

template <>
struct EnumText<PersistenceKind> {
  static constexpr std::array<std::string_view, 2> names{"persisted", "notPersisted"};
};

// Two unknown ids and a locked store give
// "SelectionReceipt(notPersisted(Locked),unrecognizedIds:2)".
std::string SelectionReceiptDTO::description() const {
  std::string text = "SelectionReceipt(";
  if (auto reason = persistence.reason()) {
    text += "notPersisted(" + std::string(rawValue(*reason)) + ")";
  } else {
    text += "persisted";
  }
  return text + ",unrecognizedIds:" + std::to_string(unrecognizedIds) + ")";
}

SelectionPersistenceDTO readJson(Tag<SelectionPersistenceDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  // A persisted value returns before "reason" is looked at; any other kind makes the reason
  // required.
  if (object.required<PersistenceKind>("type") == PersistenceKind::persisted) {
    return SelectionPersistenceDTO::persisted();
  }
  return SelectionPersistenceDTO::notPersisted(
      object.required<SelectionPersistFailureDTO>("reason"));
}

void writeJson(JsonOut& out, const SelectionPersistenceDTO& persistence) {
  ObjectWriter object(out);
  // The presence of a reason is the test, so a failure is never written without one.
  if (auto reason = persistence.reason()) {
    object.put("type", PersistenceKind::notPersisted);
    object.put("reason", *reason);
  } else {
    object.put("type", PersistenceKind::persisted);
  }
}

SelectionReceiptDTO readJson(Tag<SelectionReceiptDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  auto persistence = object.required<SelectionPersistenceDTO>("persistence");
  return SelectionReceiptDTO{persistence, object.required<std::uint32_t>("unrecognizedIds")};
}

void writeJson(JsonOut& out, const SelectionReceiptDTO& receipt) {
  ObjectWriter object(out);
  object.put("persistence", receipt.persistence);
  object.put("unrecognizedIds", receipt.unrecognizedIds);
}

ORVANE_CONTRACT_JSON(SelectionPersistFailureDTO)
ORVANE_CONTRACT_JSON(SelectionPersistenceDTO)
ORVANE_CONTRACT_JSON(SelectionReceiptDTO)

}  // namespace orvane::contract
