/*
 * Plays the VPN service from state the test scripts. load_all, save and reload count the call at
 * once and hand their work to run_or_hold, which runs it or queues it for release. Scripted errors
 * are taken and configurations read when that work runs, not when the call is made. Start, stop
 * and provider messages cannot be held and follow their own scripts. There is no locking, so calls
 * must not overlap across threads.
 */
#include "tests/support/host/vpn/fake_vpn_service.h"

namespace orvane::host::vpn::fakes {

namespace {
struct Registration final : notify::Observation {
  // Held weakly, so a registration destroyed after the service finds no map and does nothing.
  std::weak_ptr<std::map<int, std::function<void()>>> observers;
  int id = 0;
  ~Registration() override {
    if (auto o = observers.lock()) o->erase(id);
  }
};
}  // namespace

std::size_t FakeVpnService::observer_count() const { return observers_->size(); }

std::string FakeVpnService::add(Configuration configuration) {
  // Replaces whatever identifier came in. The counter starts at 1 and is shared with save, so the
  // first configuration is cfg-1.
  configuration.identifier = "cfg-" + std::to_string(next_id_++);
  configuration.revision = 1;
  configurations.push_back(configuration);
  return configuration.identifier;
}

// The pointer goes into the configurations vector and is invalid once an element is added or
// removed.
Configuration* FakeVpnService::find(const std::string& identifier) {
  for (auto& c : configurations) {
    if (c.identifier == identifier) return &c;
  }
  return nullptr;
}

std::optional<Error> FakeVpnService::take_error(Op op) {
  auto& queue = errors[op];
  // An empty queue means success, and so does an empty entry: a queue of nothing, then an error,
  // lets the first call pass and fails the second.
  if (queue.empty()) return std::nullopt;
  auto e = queue.front();
  queue.pop_front();
  return e;  // nothing: this call succeeds
}

void FakeVpnService::run_or_hold(Op op, std::function<void()> work) {
  // The count is used up by arriving calls: with 2, the next two are queued and the third runs at
  // once, even if the first two are still waiting.
  if (hold[op] > 0) {
    --hold[op];
    held_[op].push_back(std::move(work));
    return;
  }
  work();
}

bool FakeVpnService::release(Op op) {
  auto& queue = held_[op];
  if (queue.empty()) return false;
  auto work = std::move(queue.front());
  // Taken off the queue before it runs, so work that calls release again gets the next entry.
  queue.pop_front();
  work();
  return true;
}

std::size_t FakeVpnService::held(Op op) const {
  auto it = held_.find(op);
  return it == held_.end() ? 0 : it->second.size();
}

void FakeVpnService::load_all(Done<tl::expected<std::vector<Configuration>, Error>> done) {
  ++loads;
  run_or_hold(Op::loadAll, [this, done] {
    if (auto e = take_error(Op::loadAll)) return done(tl::unexpected(*e));
    done(configurations);
  });
}

void FakeVpnService::save(Configuration configuration,
                          Done<tl::expected<Configuration, Error>> done) {
  ++saves;
  run_or_hold(Op::save, [this, configuration, done]() mutable {
    if (auto e = take_error(Op::save)) return done(tl::unexpected(*e));
    if (configuration.identifier.empty()) {
      configuration.identifier = "cfg-" + std::to_string(next_id_++);
      configuration.revision = 1;
      configurations.push_back(configuration);
      return done(configuration);
    }
    auto* saved = find(configuration.identifier);
    // A save must carry the stored revision. With 3 stored, saving 2 is stale, while saving 3
    // stores and returns 4.
    if (saved == nullptr || saved->revision != configuration.revision) {
      return done(tl::unexpected(vpn_error(ErrorCode::configurationStale)));
    }
    configuration.revision += 1;
    *saved = configuration;
    done(configuration);
  });
}

void FakeVpnService::reload(const Configuration& configuration,
                            Done<tl::expected<Configuration, Error>> done) {
  ++reloads;
  // Only the identifier is kept, since the caller's reference may be gone when held work is
  // released.
  run_or_hold(Op::reload, [this, id = configuration.identifier, done] {
    if (auto e = take_error(Op::reload)) return done(tl::unexpected(*e));
    auto* saved = find(id);
    if (saved == nullptr) {
      return done(tl::unexpected(vpn_error(ErrorCode::configurationReadWriteFailed)));
    }
    done(*saved);
  });
}

Status FakeVpnService::status(const Configuration&) {
  ++status_reads;
  // Runs before status_value is read, so a change made in the hook shows in this answer.
  if (on_status_read) on_status_read();
  return status_value;
}

std::optional<Error> FakeVpnService::start(const Configuration&,
                                           std::optional<PropertyDictionary> options) {
  // A refused start is not recorded in starts and leaves the status alone.
  if (!start_errors.empty()) {
    auto e = start_errors.front();
    start_errors.pop_front();
    return e;
  }
  starts.push_back(std::move(options));
  if (status_after_start) status_value = *status_after_start;
  return std::nullopt;
}

void FakeVpnService::stop(const Configuration&, Done<std::optional<Error>> refused) {
  ++stops;
  if (!stop_refusals.empty()) {
    auto refusal = std::move(stop_refusals.front());
    stop_refusals.pop_front();
    if (refused) refused(std::move(refusal));
    return;
  }
  if (status_after_stop) status_value = *status_after_stop;
  // Also called when the stop is accepted, then with nothing.
  if (refused) refused(std::nullopt);
}

std::optional<Error> FakeVpnService::send_provider_message(const Configuration&, std::string bytes,
                                                           Done<std::optional<std::string>> reply) {
  // A refused message is not recorded and its reply is never called.
  if (send_refusal) return send_refusal;
  messages.push_back(bytes);
  switch (reply_mode) {
    case ReplyMode::answer:
      reply(replier ? replier(bytes) : std::optional<std::string>(R"({"type":"ok"})"));
      break;
    case ReplyMode::late:
      late_.push_back(std::move(reply));
      break;
    case ReplyMode::empty:
      reply(std::nullopt);
      break;
    case ReplyMode::never:
      break;
  }
  return std::nullopt;
}

bool FakeVpnService::answer_late(std::optional<std::string> bytes) {
  if (late_.empty()) return false;
  auto reply = std::move(late_.front());
  late_.pop_front();
  reply(std::move(bytes));
  return true;
}

void FakeVpnService::post_status_changed() {
  // Iterates over a copy, so a callback may add or drop observers without breaking the loop.
  auto snapshot = *observers_;
  for (auto& [id, f] : snapshot) f();
}

std::unique_ptr<notify::Observation> FakeVpnService::observe_status(std::function<void()> changed) {
  auto r = std::make_unique<Registration>();
  r->id = next_observer_++;
  r->observers = observers_;
  observers_->emplace(r->id, std::move(changed));
  return r;
}

}  // namespace orvane::host::vpn::fakes
