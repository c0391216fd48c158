// What decoding a received negotiation costs, at and past each field's bound, counted in
// allocations rather than timed: past a bound costs no more than the message's own bytes, and a
// feature list costs no more past its bound than at it, however long the sender makes it.
#include <gtest/gtest.h>

#include <functional>

#include "core/signal_client/negotiation_bounds.h"
#include "core/signal_client/proto.h"
#include "tests/support/alloc_probe/alloc_probe.h"

namespace orvane::signal_client {
namespace {

using proto::Negotiation;
namespace alloc = ::support::alloc_probe;

struct Cost {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::optional<bounds::PastBound> past;
};

Cost decode_cost(const std::string& wire) {
  alloc::Scope scope;
  auto decoded = proto::decode_negotiation(wire);
  Cost cost{scope.count(), scope.bytes(), std::nullopt};
  EXPECT_TRUE(decoded) << decoded.error().text();
  if (decoded) cost.past = bounds::field_past_bound(*decoded);
  return cost;
}

Negotiation offer() {
  Negotiation n;
  n.kind = 0;
  n.content = "ufrag:" + std::string(22, 'p');
  return n;
}

// A packed feature list of `count` one-byte entries, with the offer's other fields before it.
std::string packed_features(std::size_t count) {
  auto wire = proto::encode(offer());
  std::string list(count, '\x07');
  wire += '\x32';
  for (auto n = count;; n >>= 7) {
    wire += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  return wire + list;
}

// The same, each feature its own field.
std::string unpacked_features(std::size_t count) {
  auto wire = proto::encode(offer());
  for (std::size_t i = 0; i < count; ++i) wire += std::string("\x30\x07", 2);
  return wire;
}

TEST(NegotiationBoundsCost, EachFieldAtAndPastItsBoundCostsAtMostItsOwnBytes) {
  struct Row {
    std::string field;
    std::function<void(Negotiation&, std::size_t)> set;  // at the bound plus the extra
    std::size_t bound;
  };
  const std::vector<Row> rows = {
      {"content",
       [](Negotiation& n, std::size_t x) {
         n.content.assign(bounds::kMaxCredentialBytes + x, 'c');
       },
       bounds::kMaxCredentialBytes},
      {"agent_release",
       [](Negotiation& n, std::size_t x) {
         n.agent_release.assign(bounds::kMaxReleaseBytes + x, 'r');
       },
       bounds::kMaxReleaseBytes},
      {"relay_url",
       [](Negotiation& n, std::size_t x) {
         n.relay_url.assign(bounds::kMaxRelayUrlBytes + x, 'h');
       },
       bounds::kMaxRelayUrlBytes},
      {"supported_features",
       [](Negotiation& n, std::size_t x) {
         n.supported_features.assign(bounds::kMaxSupportedFeatures + x, 7);
       },
       bounds::kMaxSupportedFeatures},
      {"post_quantum.handshake_key",
       [](Negotiation& n, std::size_t x) {
         n.post_quantum.emplace().handshake_key.assign(bounds::kPostQuantumKeyBytes + x, 'k');
       },
       bounds::kPostQuantumKeyBytes},
      {"post_quantum.server_address",
       [](Negotiation& n, std::size_t x) {
         n.post_quantum.emplace().server_address.assign(bounds::kMaxAddressBytes + x, 'a');
       },
       bounds::kMaxAddressBytes},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    for (std::size_t extra : {0, 1}) {
      auto n = offer();
      row.set(n, extra);
      const auto wire = proto::encode(n);
      const auto cost = decode_cost(wire);
      EXPECT_LE(cost.bytes, 2 * wire.size() + 4096) << "extra " << extra;
      if (extra == 0) {
        EXPECT_FALSE(cost.past) << cost.past->field;
      } else {
        ASSERT_TRUE(cost.past);
        EXPECT_EQ(cost.past->field, row.field);
        EXPECT_EQ(cost.past->bound, row.bound);
      }
    }
  }
}

TEST(NegotiationBoundsCost, AFeatureListPastItsBoundCostsNoMoreThanOneAtIt) {
  const auto at = decode_cost(packed_features(bounds::kMaxSupportedFeatures));
  ASSERT_FALSE(at.past);
  struct Past {
    std::string name;
    std::string wire;
  };
  const std::vector<Past> past = {
      {"one past, packed", packed_features(bounds::kMaxSupportedFeatures + 1)},
      {"600 KB packed", packed_features(600'000)},
      {"100,000 unpacked", unpacked_features(100'000)},
  };
  for (const auto& p : past) {
    SCOPED_TRACE(p.name);
    const auto cost = decode_cost(p.wire);
    ASSERT_TRUE(cost.past);
    EXPECT_EQ(cost.past->field, "supported_features");
    // One more growth of the list at most, whatever the count.
    EXPECT_LE(cost.count, at.count + 1);
    EXPECT_LE(cost.bytes, 2 * at.bytes + 64);
  }
}

}  // namespace
}  // namespace orvane::signal_client
