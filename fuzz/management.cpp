// The management service's replies after decryption, through the strict wire check into the
// generated messages, and the conversion of a network map and its endpoints into the records
// the engine works on (TURN URLs among them).
#include <string>

#include "core/mgmt_client/network_map.h"
#include "core/mgmt_client/refusal.h"
#include "core/mgmt_client/wire_check.h"
#include "core/virarov/model/turn_uri/turn_uri.h"
#include "fuzz/fuzz.h"

using orvane::fuzz::Input;
namespace nm = orvane::mgmt_client::network_map;
namespace pb = orvane::control::v1;
namespace wire = orvane::mgmt_client::proto;

namespace {

// What the wire check accepts the protocol-buffer runtime parses.
template <typename T>
std::optional<T> decode(std::string_view bytes) {
  auto checked = wire::check_wire(*T::descriptor(), bytes);
  auto decoded = wire::decode<T>(bytes);
  FUZZ_CHECK(checked.has_value() == decoded.has_value());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

void endpoints(nm::OrvaneConfig config) {
  (void)nm::debug(config);
  (void)orvane::virarov::model::turn_urls(
      std::span<const nm::TurnConfig>(config.turn_servers.data(), config.turn_servers.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto bytes = in.text();
  switch (in.selector % 6) {
    case 0:
      if (auto m = decode<pb::NetworkSnapshot>(bytes))
        (void)nm::debug(nm::NetworkMap::from(std::move(*m)));
      break;
    case 1:
      if (auto m = decode<pb::DeviceStateUpdate>(bytes)) {
        auto update = nm::SyncUpdate::from(std::move(*m));
        (void)nm::debug(update);
        if (update.endpoints) endpoints(std::move(*update.endpoints));
      }
      break;
    case 2:
      if (auto m = decode<pb::ServiceEndpoints>(bytes))
        endpoints(nm::OrvaneConfig::from(std::move(*m)));
      break;
    case 3:
      (void)decode<pb::AuthenticateResponse>(bytes);
      (void)decode<pb::IdpClientSettings>(bytes);
      break;
    case 4:
      (void)decode<pb::ListMyTenantsResponse>(bytes);
      (void)decode<pb::PublicKeyResponse>(bytes);
      break;
    default:
      // The refusal details of a failed call ("grpc-status-details-bin").
      (void)orvane::mgmt_client::refusal::management_reason(bytes);
      break;
  }
  return 0;
}
