// The provider-message channel: frames as the socket delivers them, the error records they
// carry, and the JSON records of requests and replies.
#include <string>

#include "contract/codec.h"
#include "contract/provider_message.h"
#include "contract/provider_reply.h"
#include "contract/tenant_transition_messages.h"
#include "fuzz/fuzz.h"
#include "host/ipc/frame.h"

using orvane::fuzz::Input;
namespace contract = orvane::contract;
namespace ipc = orvane::host::ipc;

namespace {

// A record that decodes encodes to text that decodes to a record with the same text.
template <typename T>
void round_trip(std::string_view text) {
  auto value = contract::decodeJson<T>(text);
  if (!value) return;
  const std::string encoded = contract::encodeJson(*value);
  auto again = contract::decodeJson<T>(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(contract::encodeJson(*again) == encoded);
}

void frame(std::string_view bytes) {
  if (bytes.size() < ipc::kHeaderSize) return;
  const auto h = ipc::read_header(bytes.data());
  const auto payload = bytes.substr(ipc::kHeaderSize);
  if (h.length != payload.size()) return;
  FUZZ_CHECK(ipc::encode_frame(h.kind, h.id, payload) == bytes);
}

void error(std::string_view bytes) {
  auto e = ipc::decode_error(bytes);
  if (!e) return;
  auto again = ipc::decode_error(ipc::encode_error(*e));
  FUZZ_CHECK(again.has_value());
  // Deeper causes than one are dropped when encoded.
  if (!e->underlying || !e->underlying->underlying) FUZZ_CHECK(*again == *e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto text = in.text();
  switch (in.selector % 9) {
    case 0:
      round_trip<contract::ProviderMessage>(text);
      break;
    case 1:
      round_trip<contract::ProviderReply>(text);
      break;
    case 2:
      round_trip<contract::ProviderResponse>(text);
      break;
    case 3:
      round_trip<contract::TenantTransitionStartMessage>(text);
      break;
    case 4:
      round_trip<contract::TenantTransitionStatusMessage>(text);
      break;
    case 5:
      round_trip<contract::TenantTransitionCancelMessage>(text);
      break;
    case 6:
      round_trip<contract::TenantTransitionReconcileMessage>(text);
      break;
    case 7:
      frame(text);
      break;
    default:
      error(text);
      break;
  }
  return 0;
}
