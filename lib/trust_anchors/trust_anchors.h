// The built-in trust anchors: the public web roots, embedded at build time so that no TLS or
// DTLS client of ours depends on the host's default verify paths.
#pragma once

#include <string_view>

namespace trust_anchors {

// The roots as PEM text.
std::string_view builtin_pem();

}  // namespace trust_anchors
