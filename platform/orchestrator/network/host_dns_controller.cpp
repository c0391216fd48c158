/*
 * Turns samples of the host's resolvers into numbered updates and pushes a list into the core only
 * after a second look. A path event, a timer tick or new tunnel settings lead to sample(), which
 * asks the policy for the usable servers and feeds them to HostDNSUpdateState::observe. A settled
 * list goes to the handler, and the owner answers with apply(). A changed or rejected sample
 * raises the revision, so an update handed out earlier no longer matches and apply() drops it.
 * Late callbacks are discarded by comparing the session and, for timers, a token.
 */
#include "platform/orchestrator/network/host_dns_controller.h"

#include <algorithm>
#include <chrono>

#include "lib/log/log.h"
#include "platform/orchestrator/network/serial_queue.h"
#include "platform/orchestrator/network/wait.h"

namespace orvane::provider {

// A list first seen at 10.0 takes the next revision, say 1, and nothing is returned; at 10.3 there
// is still nothing; at 11.0 the answer is 1. Because since stays at the first sighting, later
// samples keep returning the same revision until applied equals the list.
std::optional<std::uint64_t> HostDNSUpdateState::observe(const std::optional<std::vector<std::string>>& list,
                                                         const std::string& key, double now) {
  // Without a list, the next one has to settle from the start even if it equals the one before.
  // applied is kept, so a list that was already pushed and comes back is not announced again.
  if (!list) {
    ++revision;
    candidate.reset();
    pathKey.reset();
    return std::nullopt;
  }
  if (candidate && *candidate == *list && pathKey && *pathKey == key) {
    if (now - since >= 0.5 && (!applied || *applied != *list)) return revision;
    return std::nullopt;
  }
  ++revision;
  candidate = list;
  pathKey = key;
  since = now;
  return std::nullopt;
}

// Two servers at revision 7 give "update-accepted resolverCount=2 revision=7 fallback=false;
// resolution-not-proven".
std::string HostDNSLogSummary::make(const std::string& event, std::size_t count,
                                    std::optional<std::uint64_t> revision) {
  std::string line = event + " resolverCount=" + std::to_string(count);
  if (revision) line += " revision=" + std::to_string(*revision);
  return line + " fallback=false; resolution-not-proven";
}

std::shared_ptr<HostDNSController> HostDNSController::make(Options options) {
  return std::make_shared<HostDNSController>(std::move(options));
}

HostDNSController::HostDNSController(Options options)
    : options_(std::move(options)),
      log_(logging::logger(options_.category)),
      queue_(std::make_unique<SerialQueue>(options_.queueLabel)) {}

HostDNSController::~HostDNSController() {
  // Releasing cancels the monitor and the timer without a log line.
  auto release = [this] {
    if (monitor_) monitor_->cancel();
    monitor_.reset();
    timer_ = false;
    ++timerToken_;
  };
  queue_->sync(release);
}

double HostDNSController::uptime() const {
  return std::chrono::duration<double>(options_.clock->now().time_since_epoch()).count();
}

// Replaces a running session without needing stop() first. With observeNetwork false neither timer
// nor monitor is set up, so no path is reported and sample() finds nothing to announce.
void HostDNSController::start(const std::string& session, bool observeNetwork, Handler handler) {
  std::weak_ptr<HostDNSController> weak = weak_from_this();
  queue_->sync([&] {
    cancel();
    session_ = session;
    handler_ = std::move(handler);
    if (!observeNetwork) return;
    timer_ = true;
    auto token = ++timerToken_;
    // A wake-up is not cancelled but outdated, by raising timerToken_. The blocks capture weak
    // references, so a pending one does not keep the controller alive.
    runAfter(options_.clock, options_.clock->now() + std::chrono::seconds(1), [weak, token, session] {
      if (auto self = weak.lock()) self->queue_->async([weak, token, session] {
        if (auto controller = weak.lock()) controller->onTimer(token, session);
      });
    });
    if (options_.makeMonitor) {
      monitor_ = options_.makeMonitor();
      // The path is copied and handled on the queue, whichever thread the monitor calls from.
      monitor_->start([weak, session](const host::NetworkPath& path) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, session, path] {
          if (auto controller = weak.lock()) controller->onPath(path, session);
        });
      });
    }
    record("monitor started; mode=system-dns fallback=false");
  });
}

void HostDNSController::stop() {
  queue_->sync([this] { cancel(); });
}

// Must run on the queue. Revisions start from 0 again and are unique only within a session, so
// apply() has to compare the session as well. tunnelDNS_ is kept: the next session filters against
// the last known tunnel resolvers until new settings arrive.
void HostDNSController::cancel() {
  if (session_) record("monitor stopped; fallback=false");
  session_.reset();
  handler_ = nullptr;
  if (monitor_) monitor_->cancel();
  monitor_.reset();
  timer_ = false;
  ++timerToken_;
  state_ = HostDNSUpdateState{};
  pathReady_.reset();
  pathKey_ = "pending";
  lastFailure_.reset();
}

void HostDNSController::onPath(const host::NetworkPath& path, const std::string& session) {
  if (session_ != session) return;
  pathReady_ = path.status == host::NetworkPath::Status::satisfied && path.supports_dns;
  std::vector<std::string> names;
  for (const auto& item : path.interfaces) names.push_back(item.name);
  // Sorted so that the same interfaces reported in another order give the same key and do not
  // restart the settling time. With wlan0 and eth0 the key is the status text followed by
  // ":eth0,wlan0".
  std::sort(names.begin(), names.end());
  std::string key = std::string(host::to_string(path.status)) + ":";
  for (std::size_t i = 0; i < names.size(); ++i) key += (i ? "," : "") + names[i];
  pathKey_ = key;
  sample(uptime());
}

void HostDNSController::onTimer(std::uint64_t timerToken, const std::string& session) {
  if (timerToken != timerToken_ || session_ != session) return;
  sample(uptime());
}

void HostDNSController::sample(double now) {
  if (!session_ || !handler_) return;
  std::optional<HostDNSError> rejected;
  std::optional<std::vector<std::string>> servers;
  std::string networkKey;
  // Before the first path event the value is empty, which counts as not ready just like false; the
  // resolvers are then not read at all.
  if (pathReady_ != true) {
    rejected = HostDNSError::transitioning;
  } else {
    auto snapshot = options_.read ? options_.read() : HostDNSResolverSnapshot{{}, {}, HostDNSError::unreadable};
    auto policy = HostDNSPolicy::servers(snapshot, tunnelDNS_);
    if (policy) {
      servers = std::move(*policy);
      networkKey = snapshot.network_key;
    } else {
      rejected = policy.error();
    }
  }
  if (servers) {
    if (auto revision = state_.observe(servers, pathKey_ + "|" + networkKey, now))
      handler_(Update{*session_, *revision});
  } else {
    ++state_.revision;
    state_.candidate.reset();
    state_.pathKey.reset();
    recordFailure("observation rejected; no DNS update; retrying", rejected);
  }
  scheduleNextSample();
}

// At most one wake-up is live, since each call raises the token and outdates the one before. The
// wait is 30 s when the path is known to be down or the candidate is already applied, otherwise 1
// s: a candidate found at 10.0 is sampled again at 11.0, past the 0.5 s it needs. A path event
// samples at once instead of waiting out the 30 s.
void HostDNSController::scheduleNextSample() {
  if (!session_ || !timer_) return;
  double interval;
  if (pathReady_ == false)
    interval = 30;
  else
    interval = state_.candidate && state_.applied && *state_.candidate == *state_.applied ? 30 : 1;
  auto token = ++timerToken_;
  std::weak_ptr<HostDNSController> weak = weak_from_this();
  auto session = *session_;
  runAfter(options_.clock,
           options_.clock->now() + std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(interval)),
           [weak, token, session] {
             if (auto self = weak.lock()) self->queue_->async([weak, token, session] {
               if (auto controller = weak.lock()) controller->onTimer(token, session);
             });
           });
}

// A repeated call for an update that was already pushed does nothing. push runs synchronously on
// the queue, so samples and path events wait until it returns.
void HostDNSController::apply(const Update& update, const Push& push) {
  queue_->sync([&] {
    if (session_ != update.session) return;
    if (update.revision != state_.revision || !state_.candidate ||
        (state_.applied && *state_.applied == *state_.candidate))
      return;
    if (pathReady_ != true) return;
    auto snapshot = options_.read ? options_.read() : HostDNSResolverSnapshot{{}, {}, HostDNSError::unreadable};
    auto fresh = HostDNSPolicy::servers(snapshot, tunnelDNS_);
    if (!fresh) {
      ++state_.revision;
      state_.candidate.reset();
      state_.pathKey.reset();
      recordFailure("fresh observation rejected; pending update revoked", fresh.error());
      scheduleNextSample();
      return;
    }
    auto key = pathKey_ + "|" + snapshot.network_key;
    if (*fresh == *state_.candidate && state_.pathKey && key == *state_.pathKey) {
      auto candidate = *state_.candidate;
      auto pushed = push(candidate);
      if (!pushed) {
        // Clearing applied makes the unchanged candidate count as outstanding, so the sample 1 s
        // later announces the same revision again.
        state_.applied.reset();
        recordFailure("update failed; current engine DNS unconfirmed; retrying", std::nullopt);
      } else {
        if (state_.revision == update.revision) state_.applied = candidate;
        lastFailure_.reset();
        record(HostDNSLogSummary::make("update-accepted", candidate.size(), update.revision));
      }
    } else {
      // The differing list is not pushed here; it becomes a new candidate with its own revision
      // and has to settle first.
      state_.observe(*fresh, key, uptime());
    }
    scheduleNextSample();
  });
}

void HostDNSController::didApplyTunnelSettings(std::vector<std::string> dns, const std::string& session) {
  std::weak_ptr<HostDNSController> weak = weak_from_this();
  queue_->async([weak, dns = std::move(dns), session] {
    auto self = weak.lock();
    if (!self || self->session_ != session) return;
    // The candidate was judged against the old tunnel resolvers, so a change revokes it. The
    // sample below follows even when the list is unchanged.
    if (dns != self->tunnelDNS_) {
      self->tunnelDNS_ = dns;
      ++self->state_.revision;
      self->state_.candidate.reset();
      self->state_.pathKey.reset();
    }
    self->sample(self->uptime());
  });
}

// Needs neither a session nor a ready path and leaves state_ untouched. The result is not noted as
// applied, so a running session can still announce the same list.
tl::expected<std::vector<std::string>, HostDNSError> HostDNSController::serversForConstruction() {
  return queue_->sync([this]() -> tl::expected<std::vector<std::string>, HostDNSError> {
    auto snapshot = options_.read ? options_.read() : HostDNSResolverSnapshot{{}, {}, HostDNSError::unreadable};
    auto servers = HostDNSPolicy::servers(snapshot, tunnelDNS_);
    if (servers) {
      record(HostDNSLogSummary::make("constructor-input", servers->size(), std::nullopt));
    } else {
      recordFailure("constructor rejected; check network DNS and retry", servers.error());
    }
    return servers;
  });
}

HostDNSUpdateState HostDNSController::state() {
  return queue_->sync([this] { return state_; });
}

std::optional<std::string> HostDNSController::lastFailure() {
  return queue_->sync([this] { return lastFailure_; });
}

void HostDNSController::record(const std::string& line) { log_->info("{}", line); }

void HostDNSController::recordFailure(const std::string& event, std::optional<HostDNSError> error) {
  std::string token = error ? std::string(host::log_token(*error)) : "core-update-failed";
  auto line = event + " reason=" + token + " fallback=false; current-engine-dns-unconfirmed";
  // A failure that repeats with every sample is logged once, until the reason changes, an update
  // is accepted or the session is cancelled.
  if (lastFailure_ == line) return;
  lastFailure_ = line;
  log_->error("{}", line);
}

}  // namespace orvane::provider
