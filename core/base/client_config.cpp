/*
 * Builds log text in which only the lazy flag and the DNS server count reflect real values.
 */
#include "core/base/client_config.h"

#include "core/base/text_form.h"

namespace orvane {

std::string ClientConfig::debug_text() const {
  // Also printed for an unset pre_shared_key, so its absence does not show.
  constexpr std::string_view kHidden = "<redacted>";
  return TextForm("ClientConfig")
      .raw("management_url", kHidden)
      .raw("private_key", kHidden)
      .raw("udp_bind", kHidden)
      .raw("pre_shared_key", kHidden)
      .flag("local_lazy_connection_enabled", local_lazy_connection_enabled)
      .raw("state_base_path", "<configured>")
      .unsigned_number("dns_server_count", dns_servers.size())
      .finish();
}

}  // namespace orvane
