/*
 * Gives name-server groups their log forms, with the domain redacted and the servers only counted,
 * and builds the key that identifies a group.
 */
#include "core/virarov/model/platform/ns_group.h"

#include <algorithm>

#include "core/virarov/model/platform/log_form.h"

namespace orvane::virarov::model::platform {

std::string log_form(const NsGroupConfig& v) {
  return LogForm("NsGroupConfig")
      .redacted("domain")
      .count("servers", v.servers.size())
      .flag("search_domain", v.search_domain)
      .finish();
}

std::string log_form(const NsGroupHealth& v) {
  return LogForm("NsGroupHealth")
      .redacted("domain")
      .count("servers", v.servers.size())
      .number("failures", v.failures)
      .flag("search_domain", v.search_domain)
      .flag("disabled", v.disabled)
      .finish();
}

// Both arguments are taken by value, so sorting leaves the caller's server order alone. Repeated
// servers stay in the key, so [a, a] and [a] name different groups.
NsGroupIdentity identity_key(std::string domain, std::vector<stun::SocketAddress> servers) {
  // SocketAddress orders by family (IPv4 first), then address bytes, then port.
  std::sort(servers.begin(), servers.end());
  return {std::move(domain), std::move(servers)};
}

}  // namespace orvane::virarov::model::platform
