/*
 * Keeps a Handler for each group with servers in handlers_, sorted so that the first match wins,
 * and tracks application queries and probes together in inflight_ under one id sequence. admit
 * records a query; complete takes an entry out and then finishes it, retries it under a new id or
 * counts a failure; expire does the same for overdue entries by passing no response. Entries name
 * their handler by index, so configure clears inflight_ before it replaces the list. earliest_
 * lets expire return early, but does not cover next_probe_at, which is checked apart.
 */
#include "core/virarov/dataplane/dns/ns_group_resolver.h"

#include <sys/random.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orvane::virarov::dataplane::ns_group_resolver {

namespace {

// Empty labels do not count: "corp.test." and "corp..test" both give 2, and an empty text gives 0.
std::uint64_t count_labels(std::string_view text) {
  std::uint64_t n = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    if (end > start) ++n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return n;
}

bool strict_suffix(const std::string& name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

std::uint32_t saturating_inc(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

}  // namespace

// A wildcard takes the names below its domain but not the domain itself: "*.corp.test" takes
// "a.corp.test" and leaves "corp.test". A plain "corp.test" takes both, but not "xcorp.test",
// which lacks the dot.
bool Handler::matches(const std::string& name) const {
  if (catch_all) return true;
  if (wildcard) return strict_suffix(name, std::string_view(domain).substr(2));
  return name == domain || strict_suffix(name, domain);
}

// An unset next_probe_at means due at once; a probe in flight holds back a second one.
bool Handler::due_for_probe(DnsInstant now) const {
  return disabled && !servers.empty() && !probe_in_flight &&
         (!next_probe_at || *next_probe_at <= now);
}

Bytes soa_com_query() {
  auto name = dns::Name::from_text("com.");
  if (!name) return {};
  auto encoded = dns::Message::query(0, std::move(*name), dns::type::kSoa).encode();
  return encoded ? std::move(*encoded) : Bytes{};
}

// getrandom may be interrupted or return fewer bytes than asked, so the loop runs until all eight
// are filled; other errors throw.
std::uint64_t os_random64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<std::uint8_t*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("random source unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

// The result is half of b plus a jitter of b * r / 2^32, where r runs from 1 to 2^32. It comes
// from the upper half of the state because the low bits of such a generator repeat soonest. For b
// = 500 ms this gives 250 ms plus up to 500 ms.
Duration probe_delay(Duration b, std::uint64_t& rng) {
  if (b <= Duration::zero()) return Duration::zero();
  rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
  const unsigned __int128 r = (rng >> 32) + 1;
  const unsigned __int128 nanos = static_cast<std::uint64_t>(b.count());
  const auto jitter = static_cast<std::int64_t>((nanos * r) >> 32);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(b);
  const auto sub = (b - secs).count();
  // Whole seconds and the remainder are halved apart, and an odd second adds its half below: 5 s
  // gives 2 s here, then 500 ms.
  std::int64_t half = (secs.count() / 2) * 1'000'000'000LL + sub / 2;
  if (secs.count() % 2 != 0) half += 500'000'000LL;
  return Duration(half + jitter);
}

std::uint64_t NsGroupResolverCell::take_id() {
  const std::uint64_t id = next_id_;
  next_id_ = next_id_ == std::numeric_limits<std::uint64_t>::max() ? 1 : next_id_ + 1;
  return id;
}

void NsGroupResolverCell::release_app() {
  if (pending_apps_ > 0) --pending_apps_;
}

std::vector<NsAction> NsGroupResolverCell::configure(
    const std::vector<model::platform::NsGroupConfig>& groups, std::uint64_t generation,
    DnsInstant now) {
  std::vector<NsAction> actions;
  for (const auto& [id, entry] : inflight_) actions.push_back(action::Cancel{id});
  inflight_.clear();
  earliest_ = DnsInstant::max();
  pending_apps_ = 0;
  generation_ = generation;

  std::map<model::platform::NsGroupIdentity, std::vector<Handler>> old;
  for (auto& h : handlers_) {
    const std::string domain = h.domain;
    old[model::platform::identity_key(domain, h.servers)].push_back(std::move(h));
  }

  std::vector<Handler> fresh;
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const model::platform::NsGroupConfig& g = groups[index];
    if (g.servers.empty()) continue;
    Handler h;
    std::string domain = dns_packet::normalize_group_text(g.domain);
    h.servers = g.servers;
    h.search_domain = g.search_domain;
    h.config_index = index;
    std::int32_t base = 50;
    if (domain.empty()) {
      h.domain.push_back('.');
      h.catch_all = true;
      base = 1;
    } else {
      h.domain = std::move(domain);
      h.wildcard = h.domain.size() > 1 && h.domain.starts_with("*.");
      // The wildcard prefix is left out of the count, so "*.corp.test" and "corp.test" both have 2
      // labels.
      std::string_view rest = h.domain;
      while (rest.starts_with("*.")) rest.remove_prefix(2);
      h.label_count = count_labels(rest);
    }
    // Each earlier group with the same domain costs one step of priority: three groups for
    // "corp.test" get 50, 49 and 48, while catch-alls start at 1.
    std::int64_t same = 0;
    for (const auto& earlier : fresh)
      if (earlier.domain == h.domain) ++same;
    h.priority = static_cast<std::int32_t>(
        std::max<std::int64_t>(std::numeric_limits<std::int32_t>::min(), base - same));
    const std::uint64_t seed = os_random64();
    auto found = old.find(model::platform::identity_key(h.domain, h.servers));
    std::optional<Handler> reused;
    if (found != old.end()) {
      auto& list = found->second;
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const Handler& o) { return o.search_domain == h.search_domain; });
      if (it != list.end()) {
        reused = std::move(*it);
        // Removed from the list so that a second identical group cannot inherit the same state.
        list.erase(it);
      }
    }
    if (reused) {
      h.failures = reused->failures;
      h.disabled = reused->disabled;
      h.rng = reused->rng;
      if (reused->disabled) {
        h.backoff = reused->backoff;
        // A handler whose probe was out has no next_probe_at, so it gets now and is probed again
        // before this call returns. The old probe was cancelled above, hence probe_in_flight and
        // probe_cursor are not carried over.
        h.next_probe_at = reused->next_probe_at ? std::max(*reused->next_probe_at, now) : now;
      }
    } else {
      h.rng = seed;
    }
    fresh.push_back(std::move(h));
  }
  // The first groups of different domains tie at 50, so the one with more labels goes first. A
  // second group for "a.corp.test" has 49 and sorts behind "corp.test" with 50, so it gets a query
  // only when that one is disabled too.
  std::stable_sort(fresh.begin(), fresh.end(), [](const Handler& a, const Handler& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.label_count != b.label_count) return a.label_count > b.label_count;
    return a.config_index < b.config_index;
  });
  handlers_ = std::move(fresh);
  for (std::size_t i = 0; i < handlers_.size(); ++i)
    if (handlers_[i].due_for_probe(now)) begin_probe(i, now, actions);
  return actions;
}

std::optional<NsAction> NsGroupResolverCell::admit(std::span<const std::uint8_t> message,
                                                   const Ipv4& client, std::uint16_t client_port,
                                                   DnsInstant now) {
  auto query = dns::Message::parse(message);
  if (!query || !dns_packet::is_single_query(*query)) return std::nullopt;
  const dns::Question& question = query->questions.front();
  const std::string name = dns_packet::normalize_group_text(question.name.to_text());
  std::size_t chosen = handlers_.size();
  for (std::size_t i = 0; i < handlers_.size(); ++i) {
    const Handler& h = handlers_[i];
    if (!h.disabled && !h.servers.empty() && h.matches(name)) {
      chosen = i;
      break;
    }
  }
  if (chosen == handlers_.size()) return std::nullopt;
  // Checked after a handler is found, so that at the limit a query no group takes still gives
  // nullopt and not SERVFAIL.
  if (pending_apps_ >= kMaxPendingApps)
    return action::Respond{servfail_payload(query->header.id, query->header.opcode, question),
                           client, client_port};
  PendingApp app;
  app.query.assign(message.begin(), message.end());
  app.deadline = now + kAppTimeout;
  app.question = question;
  app.query_id = query->header.id;
  app.opcode = query->header.opcode;
  app.client = client;
  app.client_port = client_port;
  app.generation = generation_;
  app.handler = chosen;
  const std::uint64_t id = take_id();
  action::Send send{app.query, kAppTimeout, handlers_[chosen].servers.front(), id};
  earliest_ = std::min(earliest_, app.deadline);
  inflight_.emplace(id, std::move(app));
  ++pending_apps_;
  return send;
}

// An id that was cancelled or replaced by a retry is no longer found and yields nothing. The entry
// leaves inflight_ before it is handled, as handling may add another. A response at or after the
// deadline counts as none.
std::vector<NsAction> NsGroupResolverCell::complete(
    std::uint64_t id, std::optional<std::span<const std::uint8_t>> response, DnsInstant now) {
  auto it = inflight_.find(id);
  if (it == inflight_.end()) return {};
  Inflight entry = std::move(it->second);
  inflight_.erase(it);
  if (auto* probe = std::get_if<PendingProbe>(&entry)) {
    if (now >= probe->deadline) response.reset();
    return complete_probe(probe->handler, id, response, now);
  }
  auto& app = std::get<PendingApp>(entry);
  if (now >= app.deadline) response.reset();
  return complete_app(std::move(app), response, now);
}

// A missing, unparsable or mismatched answer leads to the next server. The pending slot is kept
// between attempts and released once, when the query ends.
std::vector<NsAction> NsGroupResolverCell::complete_app(
    PendingApp app, std::optional<std::span<const std::uint8_t>> r, DnsInstant now) {
  std::vector<NsAction> actions;
  if (app.generation != generation_) {
    release_app();
    return actions;
  }
  auto servfail = [&] {
    return action::Respond{servfail_payload(app.query_id, app.opcode, app.question), app.client,
                           app.client_port};
  };
  if (app.handler >= handlers_.size() || handlers_[app.handler].servers.empty()) {
    release_app();
    actions.push_back(servfail());
    return actions;
  }
  Handler& h = handlers_[app.handler];
  if (r) {
    auto parsed = dns::Message::parse(*r);
    if (parsed && dns_packet::answers(*parsed, app.query_id, app.opcode, app.question)) {
      release_app();
      actions.push_back(action::Respond{Bytes(r->begin(), r->end()), app.client, app.client_port});
      // Failures are counted in a row, so one good answer clears them. It does not bring back a
      // disabled handler; that is left to complete_probe.
      if (h.failures != 0) {
        h.failures = 0;
        actions.push_back(action::PublishHealth{});
      }
      return actions;
    }
  }
  // attempt is the index of the server just asked, from 0. Each further server gets a full
  // kAppTimeout and a fresh id, so a late answer to the previous attempt finds no entry. Three
  // silent servers take at least 45 s before SERVFAIL.
  const std::size_t next = app.attempt + 1;
  if (next < h.servers.size()) {
    const std::uint64_t id = take_id();
    app.attempt = next;
    app.deadline = now + kAppTimeout;
    actions.push_back(action::Send{app.query, kAppTimeout, h.servers[next], id});
    earliest_ = std::min(earliest_, app.deadline);
    inflight_.emplace(id, std::move(app));
    return actions;
  }
  release_app();
  actions.push_back(servfail());
  // A query counts as one failure however many servers it tried, and one that ends after the
  // handler was disabled adds none. The fifth failure in a row disables the handler and starts
  // probing at once.
  if (!h.disabled) {
    h.failures = saturating_inc(h.failures);
    actions.push_back(action::PublishHealth{});
    if (h.failures >= kDisableAfter) {
      h.disabled = true;
      h.probe_cursor = 0;
      h.probe_in_flight.reset();
      h.backoff = kBaseBackoff;
      h.next_probe_at.reset();
      begin_probe(app.handler, now, actions);
    }
  }
  return actions;
}

// The probe is recorded only after its query could be built, so a failure there leaves the handler
// due for another try.
void NsGroupResolverCell::begin_probe(std::size_t index, DnsInstant now,
                                      std::vector<NsAction>& actions) {
  if (index >= handlers_.size()) return;
  Handler& h = handlers_[index];
  if (!h.disabled || h.servers.empty() || h.probe_in_flight) return;
  if (h.probe_cursor >= h.servers.size()) h.probe_cursor = 0;
  Bytes query = soa_com_query();
  if (query.empty()) return;
  const std::uint64_t id = take_id();
  h.probe_in_flight = id;
  h.next_probe_at.reset();
  const DnsInstant deadline = now + kProbeTimeout;
  earliest_ = std::min(earliest_, deadline);
  inflight_.emplace(id, PendingProbe{index, deadline});
  actions.push_back(action::Send{std::move(query), kProbeTimeout,
                                 h.servers[static_cast<std::size_t>(h.probe_cursor)], id});
}

// One valid answer from one server puts the whole group back in service, and admit again begins
// with the first server. Otherwise the next server is probed without delay; the back-off applies
// once the whole list has failed.
std::vector<NsAction> NsGroupResolverCell::complete_probe(
    std::size_t index, std::uint64_t id, std::optional<std::span<const std::uint8_t>> r,
    DnsInstant now) {
  std::vector<NsAction> actions;
  if (index >= handlers_.size()) return actions;
  Handler& h = handlers_[index];
  if (h.probe_in_flight != id) return actions;
  h.probe_in_flight.reset();
  if (!h.disabled) return actions;
  bool valid = false;
  if (r) {
    auto parsed = dns::Message::parse(*r);
    auto probe = dns::Message::parse(soa_com_query());
    valid = parsed && probe &&
            dns_packet::answers(*parsed, 0, probe->header.opcode, probe->questions.front());
  }
  if (valid) {
    h.disabled = false;
    h.failures = 0;
    h.probe_cursor = 0;
    h.next_probe_at.reset();
    h.backoff = kBaseBackoff;
    actions.push_back(action::PublishHealth{});
    return actions;
  }
  if (h.probe_cursor != std::numeric_limits<std::uint64_t>::max()) ++h.probe_cursor;
  if (h.probe_cursor < h.servers.size()) {
    begin_probe(index, now, actions);
    return actions;
  }
  h.probe_cursor = 0;
  // The delay uses the back-off before it grows by a tenth: successive cycles work from 500 ms,
  // 550 ms, 605 ms and so on, up to 30 s.
  h.next_probe_at = now + probe_delay(h.backoff, h.rng);
  const unsigned __int128 grown = static_cast<unsigned __int128>(h.backoff.count()) * 11;
  const unsigned __int128 cap = static_cast<std::uint64_t>(kMaxBackoff.count());
  h.backoff = Duration(static_cast<std::int64_t>(std::min(grown / 10, cap)));
  return {};
}

std::vector<NsAction> NsGroupResolverCell::expire(DnsInstant now) {
  std::vector<NsAction> actions;
  bool any_due = false;
  for (const auto& h : handlers_)
    if (h.due_for_probe(now)) any_due = true;
  if (now < earliest_ && !any_due) return actions;
  if (now >= earliest_) {
    std::vector<std::uint64_t> expired;
    // Rebuilt from the entries that stay, then lowered by the retries that complete adds below.
    // Expired ids are gathered first because complete changes inflight_, which must not happen
    // during this loop.
    earliest_ = DnsInstant::max();
    for (const auto& [id, entry] : inflight_) {
      const DnsInstant d = std::visit([](const auto& e) { return e.deadline; }, entry);
      if (d <= now)
        expired.push_back(id);
      else
        earliest_ = std::min(earliest_, d);
    }
    for (const std::uint64_t id : expired) {
      // The cancel precedes the actions of complete, so the old id is given up before the retry is
      // sent.
      actions.push_back(action::Cancel{id});
      auto more = complete(id, std::nullopt, now);
      actions.insert(actions.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
    }
  }
  for (std::size_t i = 0; i < handlers_.size(); ++i)
    if (handlers_[i].due_for_probe(now)) begin_probe(i, now, actions);
  return actions;
}

std::vector<model::platform::NsGroupHealth> NsGroupResolverCell::health() const {
  std::vector<model::platform::NsGroupHealth> out;
  out.reserve(handlers_.size());
  for (const auto& h : handlers_)
    out.push_back({h.domain, h.servers, h.failures, h.search_domain, h.disabled});
  return out;
}

}  // namespace orvane::virarov::dataplane::ns_group_resolver
