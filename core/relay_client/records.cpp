/*
 * Renders the configuration and errors as text for display and debugging, with the home URL and
 * relay addresses replaced by a fixed marker. Error texts come from the kind and, for client
 * errors, the stage, so stored details stay out of them.
 */
#include "core/relay_client/records.h"

namespace orvane::relay_client {
namespace {

std::string duration_text(Duration d) {
  // Whole and fractional seconds, e.g. "35s" or "0.05s".
  const double seconds = std::chrono::duration<double>(d).count();
  // `to_string` gives six decimals, so 100 seconds starts as "100.000000". Trimming zeros stops at
  // the point, which keeps the zeros of "100"; durations under half a microsecond show as "0s".
  std::string text = std::to_string(seconds);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + "s";
}

}  // namespace

// The hook is shown only as present or absent.
std::string ManagerConfig::debug() const {
  std::string out = "ManagerConfig { local_peer_id: \"" + local_peer_id + "\", auth: " +
                    auth.debug() + ", home_server_url: \"[redacted]\", connect_timeout: " +
                    duration_text(connect_timeout) +
                    ", wait_online_timeout: " + duration_text(wait_online_timeout) +
                    ", healthcheck_timeout: " + duration_text(healthcheck_timeout) +
                    ", protect: " + (protect ? "Some(\"<hook>\")" : "None") + " }";
  return out;
}

std::string ResolvedRelayEndpoint::debug() const {
  return R"(ResolvedRelayEndpoint { relay_url: "[redacted]", addresses: "[redacted]" })";
}

std::string ManagerError::message() const {
  switch (kind_) {
    case Kind::NotConnected:
      return "relay client not connected";
    case Kind::Client:
      // Falls back to the Dial stage when no client error is stored.
      return "relay client failed at stage " +
             std::string(display_name(client_ ? client_->stage() : Stage::Dial));
    case Kind::Closed:
      return "relay manager closed";
    case Kind::Worker:
      return "relay worker stopped";
    case Kind::Dial:
      return "relay dial failed: no concrete addresses supplied or connection setup failed";
    case Kind::ProtectRequired:
      return "socket protect hook required but not configured";
  }
  return "relay manager error";
}

std::string ManagerError::debug() const {
  // Indexed by the numeric value of `Kind`, so the names must stay in the enum's order and a new
  // kind needs its entry here.
  static constexpr std::string_view kNames[] = {"NotConnected", "Client", "Closed",
                                                "Worker",       "Dial",   "ProtectRequired"};
  return "ManagerError(\"" + std::string(kNames[static_cast<int>(kind_)]) + "\")";
}

}  // namespace orvane::relay_client
