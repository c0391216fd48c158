/*
 * Derives the bundle identifiers and signal names from one build-time base, and chooses a device
 * name and passes it to an installer. The identifiers build on one another: the host identifier is
 * cut from the tunnel's, and the configuration identifier and both signal names extend the host's.
 * For the device name, sync takes the first usable candidate in a fixed order, cleaning it with
 * trim or, for the plain host name, firstLabel.
 */
#include "platform/provider/core/tunnel_identity.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "host/system/build_settings.h"
#include "host/system/system_info.h"
#include "lib/log/log.h"

namespace orvane::provider {

const std::string& TunnelIdentity::bundleID() {
  static const std::string id = std::string(ORVANE_BUILD_BUNDLE_ID_BASE) + ".tunnel";
  return id;
}

const std::string& TunnelIdentity::hostBundleID() {
  // 7 is the length of ".tunnel", so a change to the suffix in bundleID has to change this count
  // as well.
  static const std::string id = bundleID().substr(0, bundleID().size() - 7);
  return id;
}

const std::string& TunnelIdentity::configurationID() {
  static const std::string id = hostBundleID() + ".network-extension";
  return id;
}

const std::string& TunnelIdentity::factsNotifyName() {
  static const std::string name = hostBundleID() + ".facts";
  return name;
}

const std::string& TunnelIdentity::appGroupFactsName() {
  static const std::string name = "group." + hostBundleID() + ".tunnelFactsChanged";
  return name;
}

HostnameSync::Sources HostnameSync::Sources::system(
    std::function<std::optional<std::string>(const std::string&)> installer) {
  return {[] { return host::system::computer_name(); }, [] { return host::system::localized_host_name(); },
          [] { return host::system::host_name(); }, std::move(installer)};
}

std::string HostnameSync::trim(std::string_view text) {
  // White space and line ends by their Unicode property, as the system's trimming does; a byte
  // that is not UTF-8 ends the trimming there.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT makes c negative for an ill-formed sequence. It advances a copy of the index, so
    // begin still stands before the character that ends the loop.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Stopping at begin keeps the two scans from crossing; text made only of white space gives an
  // empty string.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::optional<std::string> HostnameSync::firstLabel(std::string_view hostName) {
  auto trimmed = trim(hostName);
  if (trimmed.empty()) return std::nullopt;
  // Split at "." at most once, dropping empty pieces.
  std::string piece;
  auto dot = trimmed.find('.');
  if (dot == std::string::npos) {
    piece = trimmed;
  } else {
    auto head = trimmed.substr(0, dot);
    // With a leading dot the rest is taken whole: "mac.local" gives "mac", but ".mac.local" gives
    // "mac.local".
    piece = !head.empty() ? head : trimmed.substr(dot + 1);
  }
  // A lone "." leaves no piece on either side and comes back as ".".
  if (piece.empty()) piece = trimmed;
  if (piece.empty()) return std::nullopt;
  return piece;
}

std::optional<std::string> HostnameSync::sync(const std::optional<std::string>& option, const Sources& sources) {
  // The three sources are asked even when the option wins. A source whose function is unset counts
  // as having no name.
  auto computer = sources.computerName ? sources.computerName() : std::nullopt;
  auto localized = sources.localizedHostName ? sources.localizedHostName() : std::nullopt;
  auto host = sources.hostName ? sources.hostName() : std::nullopt;
  std::optional<std::string> name;
  if (option && !trim(*option).empty()) {
    name = trim(*option);
  } else if (computer && !trim(*computer).empty()) {
    name = trim(*computer);
  } else if (localized && !trim(*localized).empty()) {
    name = trim(*localized);
  } else if (host) {
    // Only this candidate is cut at a dot; the earlier ones keep theirs.
    name = firstLabel(*host);
  }
  if (!name) return std::nullopt;
  if (sources.installer) {
    // A returned text means failure. It is logged, and the caller still gets the chosen name.
    if (auto failure = sources.installer(*name)) {
      logging::logger("HostnameSync")->error("setPersistentHostname failed: {}", *failure);
    }
  }
  return name;
}

}  // namespace orvane::provider
