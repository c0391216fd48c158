// The system VPN service in memory, for tests on a manual clock: configurations with revisions,
// scripted statuses, injected errors, and provider replies that come at once, late, empty or
// never. Completions run on the calling thread unless held; held completions run when the test
// releases them.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/vpn/vpn_service.h"

namespace orvane::host::vpn::fakes {

class FakeVpnService final : public VpnService {
 public:
  enum class Op { loadAll, save, reload };
  enum class ReplyMode { answer, late, empty, never };

  // ---- script ----
  // Configurations as the service holds them (saved copies).
  std::vector<Configuration> configurations;
  // Outcomes of the next calls of each kind, in order: an error, or nothing (the call succeeds).
  std::map<Op, std::deque<std::optional<Error>>> errors;
  // Calls of these kinds wait until `release` (in order).
  std::map<Op, int> hold;
  Status status_value = Status::disconnected;
  std::optional<double> connected_date_value;
  bool provider_session = true;
  // Errors the next starts refuse with, in order.
  std::deque<Error> start_errors;
  // The status after an accepted start, and after a stop (none: unchanged).
  std::optional<Status> status_after_start = Status::connecting;
  std::optional<Status> status_after_stop = Status::disconnected;
  // The refusal the next stops get, in order (the status then stays as it is).
  std::deque<Error> stop_refusals;
  std::optional<Error> send_refusal;
  ReplyMode reply_mode = ReplyMode::answer;
  // Answers a request's bytes; by default an "ok" reply.
  std::function<std::optional<std::string>(const std::string&)> replier;
  std::optional<Error> last_disconnect_error;
  // Called on every status read, before it answers (a test may change the status there).
  std::function<void()> on_status_read;

  // ---- observation ----
  std::vector<std::optional<PropertyDictionary>> starts;
  int stops = 0;
  int saves = 0;
  int loads = 0;
  int reloads = 0;
  int status_reads = 0;
  std::vector<std::string> messages;
  std::size_t observer_count() const;

  // Runs the oldest held completion of `op`; false when none is held.
  bool release(Op op);
  std::size_t held(Op op) const;
  // Answers the oldest late reply with `bytes` (nothing: an empty reply); false when none.
  bool answer_late(std::optional<std::string> bytes);
  std::size_t late_count() const { return late_.size(); }
  // Posts the status-change notification to every observer.
  void post_status_changed();
  // Adds a configuration as saved, returning its identifier.
  std::string add(Configuration configuration);

  void load_all(Done<tl::expected<std::vector<Configuration>, Error>> done) override;
  void save(Configuration configuration, Done<tl::expected<Configuration, Error>> done) override;
  void reload(const Configuration& configuration,
              Done<tl::expected<Configuration, Error>> done) override;
  bool has_provider_session(const Configuration&) override { return provider_session; }
  Status status(const Configuration& configuration) override;
  std::optional<double> connected_date(const Configuration&) override {
    return connected_date_value;
  }
  std::optional<Error> start(const Configuration& configuration,
                             std::optional<PropertyDictionary> options) override;
  void stop(const Configuration& configuration, Done<std::optional<Error>> refused = {}) override;
  std::optional<Error> send_provider_message(const Configuration& configuration,
                                             std::string bytes,
                                             Done<std::optional<std::string>> reply) override;
  void fetch_last_disconnect_error(const Configuration&, Done<std::optional<Error>> done) override {
    done(last_disconnect_error);
  }
  std::unique_ptr<notify::Observation> observe_status(std::function<void()> changed) override;

 private:
  void run_or_hold(Op op, std::function<void()> work);
  std::optional<Error> take_error(Op op);
  Configuration* find(const std::string& identifier);

  std::map<Op, std::deque<std::function<void()>>> held_;
  std::deque<Done<std::optional<std::string>>> late_;
  std::shared_ptr<std::map<int, std::function<void()>>> observers_ =
      std::make_shared<std::map<int, std::function<void()>>>();
  int next_observer_ = 0;
  int next_id_ = 1;
};

}  // namespace orvane::host::vpn::fakes
