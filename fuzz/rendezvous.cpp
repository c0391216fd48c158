// Rendezvous envelopes as the service delivers them, and the negotiation bodies inside.
#include "core/signal_client/body.h"
#include "core/signal_client/proto.h"
#include "fuzz/fuzz.h"

using orvane::fuzz::Input;
namespace proto = orvane::signal_client::proto;
namespace body = orvane::signal_client::body;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // Whatever decodes encodes to bytes that decode to the same message.
  switch (in.selector % 3) {
    case 0:
      // The head of a dropped message: any cut of any bytes.
      (void)proto::claimed_sender_key(in.text());
      if (auto env = proto::decode_sealed_envelope(in.text())) {
        const auto bytes = proto::encode(*env);
        FUZZ_CHECK(bytes.size() == proto::encoded_size(*env));
        auto again = proto::decode_sealed_envelope(bytes);
        FUZZ_CHECK(again && *again == *env);
      }
      break;
    case 1:
      if (auto neg = proto::decode_negotiation(in.text())) {
        const auto bytes = proto::encode(*neg);
        FUZZ_CHECK(bytes.size() == proto::encoded_size(*neg));
        auto again = proto::decode_negotiation(bytes);
        FUZZ_CHECK(again && *again == *neg);
        (void)neg->to_text();
        (void)body::credential_payload(neg->kind, neg->content);
      }
      break;
    default:
      (void)body::validate_credential_payload(in.text());
      (void)body::trim_white_space(in.text());
      (void)body::candidate_body(in.text(), {});
      break;
  }
  return 0;
}
