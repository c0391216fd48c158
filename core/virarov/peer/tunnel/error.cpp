/*
 * Turns the tunnel library's error values into text. Error holds one of four kinds, and to_string
 * visits whichever is present, handing WireGuard and posture errors on to their own conversions.
 * redacted follows the same path except for signal encoding errors, so log output should come from
 * it rather than from to_string.
 */
#include "core/virarov/peer/tunnel/error.h"

#include <fmt/format.h>

namespace orvane::virarov::peer::tunnel {
namespace {

// Joins several lambdas into one visitor. std::visit needs a match for every alternative, so
// adding a kind to the variant without a lambda here fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view to_string(RosenpassPosture posture) noexcept {
  switch (posture) {
    case RosenpassPosture::Disabled:
      return "Disabled";
    case RosenpassPosture::Permissive:
      return "Permissive";
    case RosenpassPosture::Enabled:
      return "Enabled";
  }
  // Reached only by a value outside the enumeration, for example from a cast integer.
  return "Disabled";
}

std::string_view to_string(RosenpassPostureError error) noexcept {
  switch (error) {
    case RosenpassPostureError::EmptyPskRejected:
      return "rosenpass enabled (non-permissive): empty PSK rejected before handshake; derived "
             "PSK path required";
    case RosenpassPostureError::DerivedPskPathRequired:
      return "rosenpass PSK path required (enabled non-permissive); empty/config PSK is not "
             "production GO until determKey derivation exists";
  }
  return "";
}

// Gives nullopt for NoPacket, which carries no engine code.
std::optional<wg::Error> WireGuardErrorKind::protocol_error() const {
  if (const auto* e = std::get_if<wg::Error>(&kind)) return *e;
  return std::nullopt;
}

std::string WireGuardErrorKind::to_string() const {
  if (is_no_packet()) return "wireguard operation yielded no packet";
  // std::get cannot throw here, since the NoPacket alternative has already returned.
  return fmt::format("wireguard engine error: {}", wg::error_name(std::get<wg::Error>(kind)));
}

std::string Error::to_string() const {
  return std::visit(
      Overloaded{
          [](const SignalEncodingError& e) { return e.text(); },
          [](const PathNotReady& e) { return fmt::format("wireguard path not ready: {}", e.what); },
          [](const RosenpassPostureError& e) {
            // The qualification is needed: inside this member function a plain to_string finds
            // Error::to_string and hides the namespace's overloads.
            return std::string(virarov::peer::tunnel::to_string(e));
          },
          [](const WireGuardErrorKind& e) { return e.to_string(); },
      },
      kind_);
}

std::string Error::redacted() const {
  // Only this kind has a separate redacted text; the others are printed exactly as to_string gives
  // them.
  if (const auto* signal = std::get_if<SignalEncodingError>(&kind_)) return signal->redacted();
  return to_string();
}

}  // namespace orvane::virarov::peer::tunnel
