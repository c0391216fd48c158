// The generation's packet filter behind its lock "policy", and what keeps its authority in step
// with the engine's events as the engine handle queues them: each applied map's compiled policy,
// peer addresses, served networks and routed-traffic rules, installed ahead of the actor so the
// filter never lags it; any other authority event blocks it. The data plane owns it and reads the
// filter per packet; the engine sees it only as an `event::AuthorityObserver`.
#pragma once

#include <memory>

#include "core/virarov/dataplane/filter/policy_filter.h"
#include "core/virarov/model/events/authority_observer.h"
#include "lib/async/named_mutex.h"

namespace orvane::virarov::dataplane::policy_filter {

using PolicyLock = async::Mutex<PolicyFilter>;

class FilterAuthority final : public model::event::AuthorityObserver {
 public:
  // A fresh filter: no policy yet, so every packet is dropped.
  FilterAuthority();

  void observe(const model::event::EngineEvent& event) override;
  void block() override;

  const std::shared_ptr<PolicyLock>& filter() const { return policy_; }

 private:
  std::shared_ptr<PolicyLock> policy_;
};

}  // namespace orvane::virarov::dataplane::policy_filter
