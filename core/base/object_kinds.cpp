/*
 * Gives TotpSetup handles their kind tag.
 */
#include "core/base/object_ref.h"
#include "core/base/totp_setup.h"

namespace orvane {

template <>
const ObjectKind& object_kind<step_up::TotpSetup>() {
  // find_locked compares kinds by address, so this must stay one static object.
  static const ObjectKind kind{"TotpSetup"};
  return kind;
}

}  // namespace orvane
