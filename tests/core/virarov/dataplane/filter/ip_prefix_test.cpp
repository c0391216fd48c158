/*
 * Runs a table of address and prefix texts through ip_in_prefix and checks the match and the
 * parsed length separately.
 */
#include "core/virarov/dataplane/prefix/ip_prefix.h"

#include <gtest/gtest.h>

namespace orvane::virarov::dataplane::wg_data {
namespace {

TEST(IpInPrefix, LenientTextsMatchAsTheRoutesAndFilterExpect) {
  struct Case {
    const char* address;
    const char* prefix;
    bool matched;
    // A length can come back without a match: /33 on IPv4, a bad address or the wrong family still
    // report their number. A missing length, /256 and /-1 report none.
    std::optional<std::uint8_t> length;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.0.0.0/8", true, 8},
      {"10.9.9.9", " 10.0.0.0 / 8 ", true, 8},
      {"10.9.9.9", "10.0.0.0/+8", true, 8},
      {"10.9.9.9", "10.0.0.0/08", true, 8},
      {"10.9.9.9", "10.255.0.0/8", true, 8},  // host bits ignored
      {"10.0.0.1", "10.0.0.1", false, std::nullopt},
      {"10.0.0.1", "10.0.0.0/33", false, 33},
      {"fd00::1", "fd00::/129", false, 129},
      {"10.0.0.1", "10.0.0.0/256", false, std::nullopt},
      {"10.0.0.1", "10.0.0.0/", false, std::nullopt},
      {"10.0.0.1", "10.0.0.0/-1", false, std::nullopt},
      {"10.0.0.1", "not-an-ip/8", false, 8},
      {"10.0.0.1", "::/0", false, 0},
      {"fd00::1", "0.0.0.0/0", false, 0},
      {"fd00::1:2", "fd00::/0", true, 0},
      {"100.64.0.5", "100.64.0.4/31", true, 31},
      {"100.64.0.6", "100.64.0.4/31", false, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " in " + c.prefix);
    const auto m = ip_in_prefix(*net::IpAddress::parse(c.address), c.prefix);
    EXPECT_EQ(m.matched, c.matched);
    EXPECT_EQ(m.length, c.length);
  }
}

}  // namespace
}  // namespace orvane::virarov::dataplane::wg_data
