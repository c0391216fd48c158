/*
 * Hands out the embedded PEM text as an uncopied view.
 */
#include "lib/trust_anchors/trust_anchors.h"

namespace trust_anchors {

extern const char kBuiltinPem[];

std::string_view builtin_pem() {
  return kBuiltinPem;
}

}  // namespace trust_anchors
