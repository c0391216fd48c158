/*
 * Gives each kind of boundary error a description, chosen when the exception is built, and a name
 * that matches its enumerator.
 */
#include "platform/core_api/core_internal_error.h"

namespace orvane::core_api {

// Only corePanic uses panic_message; the other cases ignore it. An empty message stays empty here,
// which is why checkCallStatus() puts in its own text first. what() points into description_, so
// the pointer is valid only as long as the exception object.
CoreInternalError::CoreInternalError(Case kind, std::string panic_message) : kind_(kind) {
  switch (kind) {
    case Case::bufferOverflow:
      description_ = "Reading the requested value would read past the end of the buffer";
      break;
    case Case::incompleteData:
      description_ = "The buffer still has data after lifting its containing value";
      break;
    case Case::unexpectedOptionalTag:
      description_ = "Unexpected optional tag; should be 0 or 1";
      break;
    case Case::unexpectedEnumCase:
      description_ = "Raw enum value doesn't match any cases";
      break;
    case Case::unexpectedCallStatusCode:
      description_ = "Unexpected call status code from the core";
      break;
    case Case::unexpectedCallError:
      description_ = "CALL_ERROR but no errorClass specified";
      break;
    case Case::unexpectedStaleHandle:
      description_ = "The object in the handle map has been dropped already";
      break;
    case Case::corePanic:
      description_ = std::move(panic_message);
      break;
  }
}

// A new Case needs an entry both here and in the constructor; without them the name and the
// description come back empty. The names are string literals, so the returned view may outlive the
// exception.
std::string_view CoreInternalError::caseName() const {
  switch (kind_) {
    case Case::bufferOverflow:
      return "bufferOverflow";
    case Case::incompleteData:
      return "incompleteData";
    case Case::unexpectedOptionalTag:
      return "unexpectedOptionalTag";
    case Case::unexpectedEnumCase:
      return "unexpectedEnumCase";
    case Case::unexpectedCallStatusCode:
      return "unexpectedCallStatusCode";
    case Case::unexpectedCallError:
      return "unexpectedCallError";
    case Case::unexpectedStaleHandle:
      return "unexpectedStaleHandle";
    case Case::corePanic:
      return "corePanic";
  }
  return "";
}

}  // namespace orvane::core_api
