/*
 * Keeps, for a fixed set of IPv4 addresses, who already holds each one. The constructor alone
 * creates keys, so add and claimed both return early for an address outside that set or not IPv4.
 */
#include "core/virarov/control/answer_holders.h"

#include <algorithm>

#include "core/virarov/control/prefix.h"

namespace orvane::virarov::control {

AnswerHolders::AnswerHolders(const std::vector<stun::IpAddress>& wanted) {
  holders_.reserve(wanted.size());
  for (const auto& ip : wanted) {
    if (ip.is_v4()) holders_.try_emplace(ipv4_value(ip));
  }
}

bool AnswerHolders::wants(const stun::IpAddress& ip) const {
  return ip.is_v4() && holders_.contains(ipv4_value(ip));
}

void AnswerHolders::add(const stun::IpAddress& ip, const std::string& router,
                        const HaIdentity& identity) {
  if (!ip.is_v4()) return;
  const auto it = holders_.find(ipv4_value(ip));
  if (it == holders_.end()) return;
  auto& list = it->second;
  const bool known = std::any_of(list.begin(), list.end(), [&](const Holder& h) {
    return h.router == router && h.identity == identity;
  });
  if (!known) list.push_back({router, identity});
}

const char* AnswerHolders::claimed(const std::string& router, const HaIdentity& identity,
                                   const stun::IpAddress& ip) const {
  if (!ip.is_v4()) return nullptr;
  const auto it = holders_.find(ipv4_value(ip));
  if (it == holders_.end()) return nullptr;
  for (const auto& h : it->second) {
    // Both must differ to refuse. With a holder {A, net1}, B answering for net1 may share the
    // address and A answering for net2 may keep it, while B answering for net2 is refused.
    if (h.router != router && h.identity != identity) return "another router's answer routes it";
  }
  return nullptr;
}

}  // namespace orvane::virarov::control
