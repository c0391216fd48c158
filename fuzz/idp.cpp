// The identity provider's answers (device authorization, token replies of either flow) and the
// identity tokens inside them, and the redirect and state texts of the browser sign-in.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mgmt_client/auth/auth.h"
#include "core/mgmt_client/auth/device.h"
#include "core/mgmt_client/auth/json_reader.h"
#include "core/mgmt_client/auth/pkce.h"
#include "fuzz/fuzz.h"

using orvane::fuzz::Input;
namespace auth = orvane::mgmt_client::auth;

namespace {

// Every string value of at least 12 bytes in the document: what could be a secret.
void strings_in(const nlohmann::json& j, std::vector<std::string>& out) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s.size() >= 12) out.push_back(s);
  } else if (j.is_structured()) {
    for (const auto& v : j) strings_in(v, out);
  }
}

// A refused answer's error text never repeats a value of the answer.
template <typename T>
void no_echo(const tl::expected<T, auth::JsonError>& result, std::string_view body) {
  if (result) return;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return;
  std::vector<std::string> values;
  strings_in(doc, values);
  for (const auto& v : values) FUZZ_CHECK(result.error().message.find(v) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto text = in.text();
  switch (in.selector % 5) {
    case 0: {
      (void)auth::json::parse(text);
      auto r = auth::device::parse_authorization_wire(text);
      no_echo(r, text);
      break;
    }
    case 1: {
      auto r = auth::device::parse_token_wire(text);
      no_echo(r, text);
      break;
    }
    case 2: {
      auto r = auth::parse_pkce_token_wire(text);
      no_echo(r, text);
      break;
    }
    case 3:
      (void)auth::validate_jwt(text, "orvane-client");
      (void)auth::string_claim_from_jwt(text, "sub");
      (void)auth::string_claim_from_jwt(text, "sid");
      (void)auth::numeric_claim_from_jwt(text, "exp");
      break;
    default:
      (void)auth::pkce::validate_redirect(text);
      (void)auth::pkce::raw_authority_host_is_exact_localhost(text);
      if (auto state = auth::pkce::expected_state_bytes(text)) {
        FUZZ_CHECK(auth::pkce::constant_time_state_eq(text, *state));
      }
      break;
  }
  return 0;
}
