/*
 * Keeps the state of one sign-on session: the live tokens, the published tenant selection and an
 * optional step-up hold that parks a session until more proof arrives. A generation number ties
 * work to the session it began with; clear and install_reinstated advance it, and lease and
 * publish refuse a caller that brings an older one. Deadlines are kept on the wall clock and the
 * monotonic clock, and the earlier one decides. Lapsed holds are dropped when a method next looks
 * at them, not by a timer. The state does no locking itself; the free functions at the end lock
 * the cells around it.
 */
#include "core/auth/session_state.h"

#include <algorithm>
#include <limits>

#include "core/base/text_form.h"

namespace orvane::auth {
namespace {

constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxSelectionAccountBytes = 1024;

// Rounds toward zero and clamps to 32 bits: 1.9 s gives 1, 0.9 s and negative spans give 0. The
// sign test must come before the cast, which would turn a negative count into a huge one.
std::uint32_t whole_seconds(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(s), kMaxSeconds));
}

// Shows whether a deadline is set, without its value.
template <typename T>
std::string render_deadline(const std::optional<T>& deadline) {
  return deadline ? "Some(..)" : "None";
}

}  // namespace

std::string SsoResumeMaterial::debug() const {
  return TextForm("SsoResumeMaterial").flag("present", !refresh_token.empty()).finish();
}

std::string_view text(TokenCellError error) {
  return error == TokenCellError::InvalidDeadline ? texts::kDeadlineInvalid : texts::kSessionExpired;
}

// The deadline itself already counts as expired. A missing deadline is not checked, so a token
// with neither deadline does not expire by time.
bool SsoTokenCell::is_expired(const Moment& now) const {
  if (token.empty()) return true;
  if (wall_deadline && !(now.wall < *wall_deadline)) return true;
  if (monotonic_deadline && !(now.mono < *monotonic_deadline)) return true;
  return false;
}

// Stricter than is_expired: unless both deadlines are set there is no answer. With 90 s left on
// the wall clock and 75.5 s on the monotonic clock, the result is 75.
std::optional<std::uint32_t> SsoTokenCell::remaining_seconds_at(const Moment& now) const {
  if (token.empty() || !wall_deadline || !monotonic_deadline) return std::nullopt;
  if (!(now.wall < *wall_deadline) || !(now.mono < *monotonic_deadline)) return std::nullopt;
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(*wall_deadline - now.wall);
  const auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(*monotonic_deadline - now.mono);
  return whole_seconds(std::min(wall, mono));
}

void SsoTokenCell::clear() {
  token.clear();
  id_token.clear();
  wall_deadline.reset();
  monotonic_deadline.reset();
  id_token_wall_deadline.reset();
  id_token_monotonic_deadline.reset();
}

// Asking for a lease on an expired cell also wipes it, ID token included, so a second call fails
// on the empty token.
tl::expected<TokenLease, TokenCellError> SsoTokenCell::lease(const Moment& now) {
  if (is_expired(now)) {
    clear();
    return tl::unexpected(TokenCellError::Expired);
  }
  TokenLease out;
  out.token = token;
  // Unlike the access token, the ID token needs both of its deadlines. If it is not usable the
  // lease still succeeds, with its ID token left empty.
  const bool id_usable = !id_token.empty() && id_token_wall_deadline &&
                         id_token_monotonic_deadline && now.wall < *id_token_wall_deadline &&
                         now.mono < *id_token_monotonic_deadline;
  if (id_usable) out.id_token = id_token;
  return out;
}

std::string SsoTokenCell::debug() const {
  return TextForm("SsoTokenCell")
      .flag("present", !token.empty())
      .raw("wall_deadline", render_deadline(wall_deadline))
      .raw("monotonic_deadline", render_deadline(monotonic_deadline))
      .flag("id_token_present", !id_token.empty())
      .finish();
}

std::string SelectionEpoch::debug() const {
  return TextForm("SelectionEpoch")
      .unsigned_number("selection_id", selection_id)
      .unsigned_number("membership_count", memberships.size())
      .raw("store_identity", "<configured>")
      .finish();
}

std::string StepUpOrigin::debug() const {
  return kind == Kind::Register ? "StepUpOrigin::Register" : "StepUpOrigin::Transition";
}

std::string StepUpHold::debug() const {
  return TextForm("StepUpHold").unsigned_number("id", id).flag("present", !held.token.empty()).finish();
}

std::string HeldSession::debug() const {
  return TextForm("HeldSession").flag("present", !held.token.empty()).finish();
}

std::string StepUpView::debug() const {
  return TextForm("StepUpView")
      .unsigned_number("id", id)
      .raw("origin", origin.debug())
      .flag("proved", proved)
      .unsigned_number("remaining_seconds", remaining_seconds)
      .flag("throttled", throttled.has_value())
      .finish();
}

void TenantSessionState::drop_lapsed_hold(const Moment& now) {
  if (hold && hold->lapsed(now)) hold.reset();
}

// Not a plain getter: it drops a lapsed hold first, and so needs exclusive access to the state.
Generation TenantSessionState::generation() {
  drop_lapsed_hold(now());
  return generation_value;
}

void TenantSessionState::clear() {
  drop_lapsed_hold(now());
  // Advancing the number makes leases and lists requested under the old one stale. At the maximum
  // it stays put instead of wrapping round to numbers already used. A hold that has not lapsed
  // survives this method.
  if (generation_value != kMaxGeneration) ++generation_value;
  live.clear();
  selection.reset();
  lease_expired = false;
  id_token_sid_present = false;
  reinstated = false;
  sso_flow = sso_flow::kNone;
}

tl::expected<TokenLease, TokenCellError> TenantSessionState::lease(Generation g) {
  // One reading of the clocks serves both the hold and the lease, so they are judged at the same
  // moment.
  const Moment at = now();
  drop_lapsed_hold(at);
  if (g != generation_value) return tl::unexpected(TokenCellError::Stale);
  auto leased = live.lease(at);
  // Callers see an expired token as stale too; the cell has already been wiped by then.
  if (!leased) return tl::unexpected(TokenCellError::Stale);
  return leased;
}

tl::expected<tenant_list::TenantChoices, TenantListError> TenantSessionState::publish(
    Generation g, std::filesystem::path store_identity,
    const std::vector<std::pair<std::string, std::string>>& rows,
    const std::vector<bool>& enrolled, std::optional<std::string> owner_digest) {
  // The two lists run in parallel, with enrolled[i] belonging to rows[i], so unequal lengths are
  // refused before indexing.
  if (g != generation_value || rows.size() != enrolled.size())
    return tl::unexpected(TenantListError::StaleTenantSelection);
  if (rows.empty()) {
    // An empty list withdraws the previous selection, whereas the other failures leave it in
    // place.
    selection.reset();
    return tl::unexpected(TenantListError::NoTenantMemberships);
  }
  if (last_selection_id == std::numeric_limits<std::uint64_t>::max())
    return tl::unexpected(TenantListError::SelectionIdExhausted);
  const std::uint64_t id = last_selection_id + 1;
  std::map<std::string, std::string> memberships;
  tenant_list::TenantChoices choices;
  choices.selection_id = id;
  choices.tenants.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [account, name] = rows[i];
    // An empty, overlong or repeated account fails the whole list; emplace reports the repeat by
    // returning false in its second member.
    if (account.empty() || account.size() > kMaxSelectionAccountBytes ||
        !memberships.emplace(account, name).second) {
      return tl::unexpected(TenantListError::RetriableListFailure);
    }
    choices.tenants.push_back({account, name, static_cast<bool>(enrolled[i])});
  }
  // State changes only after every row has passed, so a bad row neither uses up an id nor disturbs
  // the earlier selection.
  last_selection_id = id;
  selection = SelectionEpoch{std::move(store_identity), std::move(owner_digest), id,
                             std::move(memberships)};
  return choices;
}

// Confirms that a choice comes from the list published last and returns the name stored with that
// account. The paths are compared by their text, without asking the file system, so two spellings
// of one directory differ.
tl::expected<std::string, TenantListError> TenantSessionState::validate_selection(
    const std::filesystem::path& store_identity, std::uint64_t selection_id,
    std::string_view account_id) const {
  if (!selection || selection->selection_id != selection_id ||
      selection->store_identity.compare(store_identity) != 0 || account_id.empty() ||
      account_id.size() > kMaxSelectionAccountBytes) {
    return tl::unexpected(TenantListError::StaleTenantSelection);
  }
  const auto it = selection->memberships.find(std::string(account_id));
  if (it == selection->memberships.end())
    return tl::unexpected(TenantListError::StaleTenantSelection);
  return it->second;
}

// The pointer refers into the hold and is invalid once the hold is reset or replaced. A null
// result covers no hold, a lapsed one and another id.
StepUpHold* TenantSessionState::current_hold_mut(std::uint64_t hold_id) {
  drop_lapsed_hold(now());
  if (hold && hold->id == hold_id) return &*hold;
  return nullptr;
}

std::optional<std::pair<TokenLease, std::uint64_t>> TenantSessionState::step_up_lease(
    const Moment& at) {
  if (!hold) return std::nullopt;
  if (hold->lapsed(at)) {
    hold.reset();
    return std::nullopt;
  }
  auto leased = hold->held.lease(at);
  // The hold can outlast its tokens: here it stays in place although nothing can be leased. A
  // lease without an ID token is of no use to this method and is refused.
  if (!leased || leased->id_token.empty()) return std::nullopt;
  return std::make_pair(std::move(*leased), hold->id);
}

std::optional<StepUpView> TenantSessionState::step_up_status(const Moment& at) {
  if (!hold) return std::nullopt;
  if (hold->lapsed(at)) {
    hold.reset();
    return std::nullopt;
  }
  StepUpView view;
  view.origin.kind = hold->origin.kind;
  if (hold->origin.kind == StepUpOrigin::Kind::Transition) view.origin.target = hold->origin.target;
  view.id = hold->id;
  view.proved = hold->proved;
  // The clock with less time left decides, as in remaining_seconds_at.
  view.remaining_seconds = whole_seconds(std::min(
      std::chrono::duration_cast<std::chrono::nanoseconds>(hold->wall_deadline - at.wall),
      std::chrono::duration_cast<std::chrono::nanoseconds>(hold->monotonic_deadline - at.mono)));
  // The throttle is over as soon as either clock reaches its deadline; it then stays stored but is
  // no longer shown.
  if (hold->throttle && at.wall < hold->throttle->first && at.mono < hold->throttle->second) {
    const auto left = std::min(
        std::chrono::duration_cast<std::chrono::nanoseconds>(hold->throttle->first - at.wall),
        std::chrono::duration_cast<std::chrono::nanoseconds>(hold->throttle->second - at.mono));
    view.throttled = left;
  }
  return view;
}

bool TenantSessionState::mark_step_up_proved(std::uint64_t hold_id) {
  auto* current = current_hold_mut(hold_id);
  if (current == nullptr) return false;
  current->proved = true;
  return true;
}

std::optional<RegisterHoldContext> TenantSessionState::register_hold_context(std::uint64_t hold_id) {
  auto* current = current_hold_mut(hold_id);
  if (current == nullptr || current->origin.kind != StepUpOrigin::Kind::Register) return std::nullopt;
  return RegisterHoldContext{current->origin.system_info, current->origin.store};
}

bool TenantSessionState::drop_step_up_if_current(std::uint64_t hold_id) {
  if (!hold) return false;
  // A lapsed hold is removed whatever its id, yet the answer is false, because the caller did not
  // end a current hold.
  if (hold->lapsed(now())) {
    hold.reset();
    return false;
  }
  if (hold->id != hold_id) return false;
  hold.reset();
  return true;
}

std::optional<HeldSession> TenantSessionState::take_hold(std::uint64_t hold_id,
                                                         StepUpOrigin::Kind wanted) {
  auto* current = current_hold_mut(hold_id);
  // Asking for the wrong kind leaves the hold in place for the flow it belongs to.
  if (current == nullptr || current->origin.kind != wanted) return std::nullopt;
  HeldSession out;
  out.held = std::move(current->held);
  out.id_token_sid_present = current->id_token_sid_present;
  out.sso_flow = current->sso_flow;
  out.resume = std::move(current->origin.resume);
  // The reset must come last, since current points into the hold and the moves above still read
  // it.
  hold.reset();
  return out;
}

// Makes a parked session the live one under a new generation, which it returns for later calls.
// The resume material in the argument is not stored here and ends with it, so the caller has to
// take it out beforehand.
Generation TenantSessionState::install_reinstated(HeldSession held) {
  if (generation_value != kMaxGeneration) ++generation_value;
  live.clear();
  live = std::move(held.held);
  id_token_sid_present = held.id_token_sid_present;
  sso_flow = held.sso_flow;
  selection.reset();
  lease_expired = false;
  reinstated = true;
  return generation_value;
}

// The lock is released on return, so the answer holds only for the moment of the check; later
// changes need their own generation test.
tl::expected<void, OrvaneError> ensure_auth_generation(SessionCell& session, Generation g) {
  auto guard = try_lock(session);
  if (!guard) return tl::unexpected(OrvaneError::Authentication(std::string(texts::kSessionStateUnavailable)));
  if ((*guard)->generation() != g) return tl::unexpected(authentication_session_expired());
  return {};
}

OrvaneError authentication_session_expired() {
  return OrvaneError::Authentication(std::string(texts::kSessionExpired));
}

void drop_step_up_state(SessionCell& session) {
  // Poison is ignored so that the hold can still be removed after a failure elsewhere left the
  // cell poisoned.
  auto guard = session.lock_ignoring_poison();
  guard->hold.reset();
}

void clear_sso_session_and_step_up_state(ResumeCell& resume, SessionCell& session) {
  // Taken first and kept until the end, in the same order as PreparedSsoRestore::commit. A commit
  // therefore runs wholly before or after this, and cannot leave resume material behind for a
  // session that was just cleared.
  auto resume_guard = resume.lock_ignoring_poison();
  {
    auto guard = session.lock_ignoring_poison();
    guard->clear();
    // Needed besides clear, which keeps a hold that has not lapsed.
    guard->hold.reset();
  }
  resume_guard->reset();
}

}  // namespace orvane::auth
