// The receipt of one route-selection change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/codec.h"
#include "contract/enum_text.h"

namespace orvane::contract {

// The reason for a failure only; success has no value here and is expressed by the absence of a
// reason.
enum class SelectionPersistFailureDTO { locked, io, tooLarge, notConfigured };

// The texts begin with a capital, unlike the enumerators: tooLarge travels as "TooLarge". They
// cannot be derived from the C++ names.
template <>
struct EnumText<SelectionPersistFailureDTO> {
  static constexpr std::array<std::string_view, 4> names{"Locked", "Io", "TooLarge",
                                                         "NotConfigured"};
};

// Persisted, or not persisted with the reason.
class SelectionPersistenceDTO {
 public:
  static SelectionPersistenceDTO persisted() { return SelectionPersistenceDTO(std::nullopt); }
  static SelectionPersistenceDTO notPersisted(SelectionPersistFailureDTO reason) {
    return SelectionPersistenceDTO(reason);
  }

  // An empty reason_ is the only mark of success, so the two states cannot contradict each other.
  bool isPersisted() const { return !reason_; }
  // The failure of a `notPersisted` value.
  std::optional<SelectionPersistFailureDTO> reason() const { return reason_; }
  bool operator==(const SelectionPersistenceDTO&) const = default;

 private:
  explicit SelectionPersistenceDTO(std::optional<SelectionPersistFailureDTO> reason)
      : reason_(reason) {}
  std::optional<SelectionPersistFailureDTO> reason_;
};

struct SelectionReceiptDTO {
  // The class has no default constructor, so this member needs an initial value.
  SelectionPersistenceDTO persistence = SelectionPersistenceDTO::persisted();
  std::uint32_t unrecognizedIds = 0;

  static SelectionReceiptDTO clean() { return {SelectionPersistenceDTO::persisted(), 0}; }
  bool isPersisted() const { return persistence.isPersisted(); }
  // Either condition is enough: a persisted change with 2 unrecognized ids warns, and so does a
  // failed one with 0.
  bool hasWarning() const { return !isPersisted() || unrecognizedIds != 0; }
  std::string description() const;
  std::string debugDescription() const { return description(); }
  bool operator==(const SelectionReceiptDTO&) const = default;
};

ORVANE_CONTRACT_DECLARE_JSON(SelectionPersistFailureDTO)
ORVANE_CONTRACT_DECLARE_JSON(SelectionPersistenceDTO)
ORVANE_CONTRACT_DECLARE_JSON(SelectionReceiptDTO)

}  // namespace orvane::contract
