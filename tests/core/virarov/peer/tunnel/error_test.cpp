/*
 * Pins the exact texts of the tunnel errors, their redacted forms, and the names of the posture
 * values. One table of errors and expected texts is walked twice, first for the full text and then
 * for the redacted one.
 */
#include "core/virarov/peer/tunnel/error.h"

#include <gtest/gtest.h>

namespace orvane::virarov::peer::tunnel {
namespace {

TEST(RaroderError, Texts) {
  using S = SignalEncodingError;
  const std::pair<Error, std::string> cases[] = {
      {Error(S::invalid_credential("abc")), "invalid credential payload (expected ufrag:pwd): abc"},
      {Error(S::empty_credential_field()), "empty ice credential field"},
      {Error(S::credential_field_has_colon()), "ice credential field must not contain ':'"},
      {Error(S::invalid_candidate("x: y")), "invalid candidate payload: x: y"},
      {Error(Error::PathNotReady{"no endpoint"}), "wireguard path not ready: no endpoint"},
      {Error(RosenpassPostureError::EmptyPskRejected),
       "rosenpass enabled (non-permissive): empty PSK rejected before handshake; derived PSK "
       "path required"},
      {Error(RosenpassPostureError::DerivedPskPathRequired),
       "rosenpass PSK path required (enabled non-permissive); empty/config PSK is not "
       "production GO until determKey derivation exists"},
      {Error(WireGuardErrorKind::no_packet()), "wireguard operation yielded no packet"},
      {Error(WireGuardErrorKind::protocol(wg::Error::InvalidMac)),
       "wireguard engine error: InvalidMac"},
  };
  // None of these errors exposes a source, including the one that wraps a wg::Error, whose name is
  // already part of the text.
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    EXPECT_EQ(error.source(), nullptr);
  }
  // Payloads of peers stay out of logs; every other text is already free of input.
  EXPECT_EQ(Error(S::invalid_credential("ufrag:secretpwd")).redacted(),
            "invalid credential payload (expected ufrag:pwd): [redacted]");
  EXPECT_EQ(Error(S::invalid_candidate("10.0.0.1 x")).redacted(),
            "invalid candidate payload: [redacted]");
  for (const auto& [error, text] : cases) {
    // Signal encoding errors are skipped because some of them carry input that redaction replaces;
    // the two that do are checked above. For the other kinds both texts must match, so "wireguard
    // path not ready: no endpoint" stays whole.
    if (!std::holds_alternative<SignalEncodingError>(error.kind())) {
      EXPECT_EQ(error.redacted(), text);
    }
  }
  EXPECT_EQ(to_string(RosenpassPosture::Disabled), "Disabled");
  EXPECT_EQ(to_string(RosenpassPosture::Permissive), "Permissive");
  EXPECT_EQ(to_string(RosenpassPosture::Enabled), "Enabled");
  // The number is pinned as well as the name, so reordering the enumerators fails here.
  EXPECT_EQ(int(RosenpassPosture::Enabled), 2);
}

}  // namespace
}  // namespace orvane::virarov::peer::tunnel
