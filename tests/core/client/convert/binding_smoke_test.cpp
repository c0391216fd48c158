// A converted tunnel configuration crosses the flat library and comes back unchanged.
#include <gtest/gtest.h>

#include "core/client/convert/engine_records.h"
#include "core/ffi/api_codec.h"
#include "core/ffi/buffer_codec.h"
#include "core/ffi/orvane_client_core.h"

namespace orvane::convert {
namespace {

// The record is encoded, handed over as a buffer, returned by the library in a second buffer, then
// decoded and compared with what was sent.
TEST(BindingSmoke, ConvertedTunnelConfigRoundTripsThroughTheFlatLibrary) {
  virarov::model::platform::TunnelConfig engine;
  engine.address = "100.64.0.7/16";
  // The largest unsigned value exceeds the signed field of the API record, so to_api caps it at
  // 2147483647 before encoding.
  engine.mtu = 4294967295u;
  engine.dns = {*stun::IpAddress::parse("100.64.0.1"), *stun::IpAddress::parse("fd00::53")};
  engine.search_domains = {"corp.example"};
  engine.routes = {"10.0.0.0/8", "fd00::/64"};
  engine.match_domains = {"corp.example", "internal"};
  engine.routes.push_back("203.0.113.7/32");
  engine.resolved_routes = {"203.0.113.7/32"};
  const types::TunnelConfig sent = to_api(engine);

  ffi::Writer w;
  ffi::Codec<types::TunnelConfig>::write(w, sent);
  // The view points into the writer, so w has to stay alive and unchanged until the buffer is
  // made.
  const auto bytes = w.view();
  CallStatus status{};
  CoreBuffer in = orvane_client_core_buffer_from_bytes(
      BorrowedBytes{static_cast<std::int32_t>(bytes.size()), bytes.data()}, &status);
  ASSERT_EQ(status.code, 0);

  CoreBuffer out = orvane_client_core_fn_func_binding_smoke(in, &status);
  ASSERT_EQ(status.code, 0);
  ffi::Reader r({out.data, static_cast<std::size_t>(out.len)});
  auto back = ffi::Codec<types::TunnelConfig>::read(r);
  // Decoding and this count come before the free, because the reader works directly on out.data.
  const std::size_t left = r.remaining();
  orvane_client_core_buffer_free(out, &status);

  ASSERT_TRUE(back.has_value()) << back.error().text;
  // Nothing may be left over, which shows that writer and reader agree on the record's full
  // length.
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(*back, sent);
  EXPECT_EQ(back->mtu, 2147483647);
  EXPECT_EQ(back->dns, (std::vector<std::string>{"100.64.0.1", "fd00::53"}));
  EXPECT_EQ(back->resolved_routes, std::vector<std::string>{"203.0.113.7/32"});
}

}  // namespace
}  // namespace orvane::convert
