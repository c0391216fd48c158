// The connection inputs of one session. Never crosses the boundary; its log text hides every
// endpoint and all key material.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/secret/secret.h"

namespace orvane {

struct ClientConfig {
  std::string management_url;
  secret::Array<32> private_key;
  std::string udp_bind;
  std::optional<secret::Array<32>> pre_shared_key;
  bool local_lazy_connection_enabled = false;
  std::string state_base_path;
  std::vector<std::string> dns_servers;

  std::string debug_text() const;
};

}  // namespace orvane
