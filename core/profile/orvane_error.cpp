/*
 * Turns a profile error into text a caller may show: display chooses the wording by kind and takes
 * a migration reason's name from reason_name, and the stream operator prints that same text.
 */
#include "core/profile/orvane_error.h"

#include <ostream>

namespace orvane::profile {

std::string_view reason_name(StorageMigrationReason reason) {
  switch (reason) {
    case StorageMigrationReason::AmbiguousScope:
      return "AmbiguousScope";
    case StorageMigrationReason::ConflictingRecords:
      return "ConflictingRecords";
    case StorageMigrationReason::InvalidData:
      return "InvalidData";
    case StorageMigrationReason::StaleInspection:
      return "StaleInspection";
    case StorageMigrationReason::IoFailure:
      return "IoFailure";
  }
  // Reached only by a value outside the enumerators, since each of those returns above.
  return "InvalidData";
}

std::string OrvaneError::display() const {
  switch (kind) {
    case Kind::Configuration:
      return "invalid configuration: " + text;
    case Kind::StorageMigration:
      return std::string(reason_name(reason));
    case Kind::Panic:
      return "an internal panic was contained";
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const OrvaneError& error) {
  return os << error.display();
}

}  // namespace orvane::profile
