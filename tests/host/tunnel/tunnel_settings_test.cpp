/*
 * Checks that validate() turns away malformed tunnel settings and accepts unusual but usable ones.
 * A table pairs a label with a function that damages one part of a known valid NetworkSettings.
 * The loop applies each to its own new copy and expects an InvalidSettings error. A last combined
 * case must still pass.
 */
#include "host/tunnel/tunnel_settings.h"

#include <gtest/gtest.h>

namespace {

using orvane::host::NetworkSettings;
using orvane::host::TunnelError;

NetworkSettings good() {
  NetworkSettings s;
  // The cases below dereference ipv4 and edit element 0 of its addresses, masks and included
  // routes, so each list needs an entry. Masks pair with addresses: pushing a second mask makes
  // two against one.
  s.ipv4 = orvane::host::IPv4Settings{{"100.64.0.7"}, {"255.255.0.0"}, {{"100.64.0.0", "255.192.0.0"}}};
  s.mtu = 1280;
  return s;
}

TEST(TunnelSettingsValidation, RefusesWhatTheDeviceCannotCarry) {
  struct Case {
    const char* name;
    std::function<void(NetworkSettings&)> spoil;
  };
  const std::vector<Case> cases = {
      {"IPv6 text as IPv4 address", [](auto& s) { s.ipv4->addresses[0] = "fd00::1"; }},
      {"non-contiguous mask", [](auto& s) { s.ipv4->subnet_masks[0] = "255.0.255.0"; }},
      {"masks and addresses differ", [](auto& s) { s.ipv4->subnet_masks.push_back("255.0.0.0"); }},
      {"route with a bad mask", [](auto& s) { s.ipv4->included_routes[0].subnet_mask = "x"; }},
      {"route with a bad destination",
       [](auto& s) { s.ipv4->included_routes[0].destination = "10.0.0.256"; }},
      {"resolved route with a bad mask",
       [](auto& s) { s.ipv4->resolved_routes = {{"203.0.113.7", "255.0.255.255"}}; }},
      {"resolved route that is not an address",
       [](auto& s) { s.ipv4->resolved_routes = {{"app.example", "255.255.255.255"}}; }},
      // Behind the main table it would outrank the host's own default route.
      {"resolved default route",
       [](auto& s) { s.ipv4->resolved_routes = {{"0.0.0.0", "0.0.0.0"}}; }},
      {"IPv6 prefix above 128",
       [](auto& s) { s.ipv6 = orvane::host::IPv6Settings{{"fd00::1"}, {129}, {}}; }},
      {"IPv6 address with a scope",
       [](auto& s) { s.ipv6 = orvane::host::IPv6Settings{{"fe80::1%eth0"}, {64}, {}}; }},
      {"IPv6 route prefix negative",
       [](auto& s) { s.ipv6 = orvane::host::IPv6Settings{{}, {}, {{"::", -1}}}; }},
      {"MTU too small", [](auto& s) { s.mtu = 67; }},
      {"MTU too large", [](auto& s) { s.mtu = 65536; }},
      {"DNS server not an address",
       [](auto& s) { s.dns = orvane::host::DNSSettings{{"dns.example"}, {}, {}}; }},
      {"search domain that would add a line",
       [](auto& s) {
         // Written as is into a line-based resolver file, the newline would end the search entry
         // and turn the rest into a nameserver entry.
         s.dns = orvane::host::DNSSettings{{"100.64.0.53"}, {{"a.example\nnameserver 1.1.1.1"}}, {}};
       }},
  };
  // If the baseline itself failed, every refusal below would pass without testing its own damage.
  ASSERT_TRUE(orvane::host::validate(good()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = good();
    c.spoil(s);
    auto result = orvane::host::validate(s);
    // Must be fatal, since error() may only be read when the result holds one.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TunnelError::Kind::InvalidSettings);
  }
  // Host bits of a route are cleared, not refused; no DNS servers means no resolver file.
  auto s = good();
  s.ipv4->included_routes.push_back({"10.20.30.40", "255.255.255.0"});
  s.dns = orvane::host::DNSSettings{{}, {{"corp.example"}}, {"corp.example"}};
  EXPECT_TRUE(orvane::host::validate(s));
}

}  // namespace
