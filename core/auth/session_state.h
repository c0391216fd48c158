// Everything one authentication facade knows about the user's single sign-on, in memory only:
// the live token on two clocks, the session generation that tells an operation whether the
// session it began with is still the current one, the selection epoch of the last membership
// listing, and at most one step-up hold (a sign-in set aside while the organisation demands a
// second factor).
//
// The step-up subsystem works on this state through the hold methods below
// (`step_up_status`, `step_up_lease`, `current_hold_mut`, `mark_step_up_proved`,
// `register_hold_context`, `drop_step_up_if_current`, `take_hold`, `install_reinstated`) and the
// free functions at the end; all of them are called with the session lock held (see
// `SessionCell`). The wall clock may jump, so every deadline is also kept on the monotonic clock
// and both must lie ahead.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/auth/errors.h"
#include "core/base/api_types.h"
#include "core/mgmt_client/system_info.h"
#include "lib/async/clock.h"
#include "lib/async/named_mutex.h"
#include "lib/secret/secret.h"

namespace orvane::store {
class TenantStore;
}

namespace orvane::auth {

using Generation = unsigned __int128;
inline constexpr Generation kMaxGeneration = ~Generation{0};

// The two clocks read together: the wall clock first, then the monotonic clock.
struct Moment {
  async::WallTime wall;
  async::SteadyTime mono;
  static Moment now(const async::Clock& clock) { return {clock.wall_now(), clock.now()}; }
};

// How the live session was obtained.
namespace sso_flow {
inline constexpr std::uint8_t kPkce = 0;
inline constexpr std::uint8_t kDeviceCode = 1;
inline constexpr std::uint8_t kRestored = 2;
inline constexpr std::uint8_t kNone = 255;
}  // namespace sso_flow

// The refresh material of a browser sign-in, kept for the resume credential. The refresh token
// is wiped when released.
struct SsoResumeMaterial {
  std::string management_authority;
  std::string client_id;
  std::string audience;
  std::string token_endpoint;
  std::string issuer;
  secret::String refresh_token;
  // "SsoResumeMaterial { present: true }".
  std::string debug() const;
};

struct TokenLease {
  secret::String token;
  secret::String id_token;  // empty when the ID token is not usable
};

enum class TokenCellError { Stale, Expired, InvalidDeadline };
std::string_view text(TokenCellError error);

class SsoTokenCell {
 public:
  secret::String token;  // empty: no session
  secret::String id_token;
  std::optional<async::WallTime> wall_deadline;
  std::optional<async::SteadyTime> monotonic_deadline;
  std::optional<async::WallTime> id_token_wall_deadline;
  std::optional<async::SteadyTime> id_token_monotonic_deadline;

  SsoTokenCell() = default;
  SsoTokenCell(SsoTokenCell&&) noexcept = default;
  SsoTokenCell& operator=(SsoTokenCell&&) noexcept = default;
  ~SsoTokenCell() { clear(); }

  bool is_expired(const Moment& now) const;
  // None unless present with both deadlines ahead; whole seconds, saturated at 2^32 - 1.
  std::optional<std::uint32_t> remaining_seconds_at(const Moment& now) const;
  // Wipes both texts and forgets every deadline.
  void clear();
  // Clears a lapsed cell and fails Expired; otherwise copies, keeping the contents.
  tl::expected<TokenLease, TokenCellError> lease(const Moment& now);
  // "SsoTokenCell { present: .., wall_deadline: .., monotonic_deadline: .., id_token_present: .. }".
  std::string debug() const;
};

struct SelectionEpoch {
  std::filesystem::path store_identity;
  std::optional<std::string> owner_digest;
  std::uint64_t selection_id = 0;
  std::map<std::string, std::string> memberships;
  std::string debug() const;
};

// What the held sign-in was doing when the second factor was demanded.
struct StepUpOrigin {
  enum class Kind : std::uint8_t { Register, Transition };
  Kind kind = Kind::Register;
  // Register: the registration's store and device description.
  std::shared_ptr<store::TenantStore> store;
  std::shared_ptr<const mgmt_client::system_info::SystemInfoProvider> system_info;
  // Transition: the tenant the refused call was for.
  std::optional<std::string> target;
  std::optional<SsoResumeMaterial> resume;
  // "StepUpOrigin::Register" or "StepUpOrigin::Transition".
  std::string debug() const;
};

struct StepUpOriginView {
  StepUpOrigin::Kind kind = StepUpOrigin::Kind::Register;
  std::optional<std::string> target;
  std::string debug() const { return kind == StepUpOrigin::Kind::Register ? "Register" : "Transition"; }
};

struct StepUpHold {
  StepUpOrigin origin;
  SsoTokenCell held;
  async::WallTime wall_deadline;
  async::SteadyTime monotonic_deadline;
  std::optional<std::pair<async::WallTime, async::SteadyTime>> throttle;
  std::uint64_t id = 0;
  bool id_token_sid_present = false;
  bool proved = false;
  std::uint8_t sso_flow = sso_flow::kNone;

  bool lapsed(const Moment& now) const {
    return !(now.wall < wall_deadline && now.mono < monotonic_deadline);
  }
  std::string debug() const;
};

struct HeldSession {
  SsoTokenCell held;
  bool id_token_sid_present = false;
  std::uint8_t sso_flow = sso_flow::kNone;
  std::optional<SsoResumeMaterial> resume;
  std::string debug() const;
};

struct StepUpView {
  StepUpOriginView origin;
  std::optional<std::chrono::nanoseconds> throttled;  // exact, so a fraction rounds up
  std::uint64_t id = 0;
  std::uint32_t remaining_seconds = 0;
  bool proved = false;
  std::string debug() const;
};

// What a Register hold keeps for finishing the held registration.
struct RegisterHoldContext {
  std::shared_ptr<const mgmt_client::system_info::SystemInfoProvider> system_info;
  std::shared_ptr<store::TenantStore> store;
};

class TenantSessionState {
 public:
  explicit TenantSessionState(std::shared_ptr<async::Clock> clock) : clock_(std::move(clock)) {}

  std::optional<StepUpHold> hold;
  SsoTokenCell live;
  std::optional<SelectionEpoch> selection;
  Generation generation_value = 0;
  std::uint64_t last_selection_id = 0;
  std::uint64_t last_hold_id = 0;
  bool lease_expired = false;
  bool id_token_sid_present = false;
  bool reinstated = false;
  std::uint8_t sso_flow = sso_flow::kNone;

  const async::Clock& clock() const { return *clock_; }
  Moment now() const { return Moment::now(*clock_); }

  // Drops a lapsed hold, then gives the generation.
  Generation generation();
  // Drops a lapsed hold only; raises the generation (saturating) and empties the session.
  void clear();
  // A lease of the live token for generation `g`; every failure reads as Stale.
  tl::expected<TokenLease, TokenCellError> lease(Generation g);
  tl::expected<tenant_list::TenantChoices, TenantListError> publish(
      Generation g, std::filesystem::path store_identity,
      const std::vector<std::pair<std::string, std::string>>& rows,
      const std::vector<bool>& enrolled, std::optional<std::string> owner_digest);
  // The membership's name when the selection is current for this store and account.
  tl::expected<std::string, TenantListError> validate_selection(
      const std::filesystem::path& store_identity, std::uint64_t selection_id,
      std::string_view account_id) const;

  // ---- the step-up hold ----
  StepUpHold* current_hold_mut(std::uint64_t hold_id);
  // The held token and the hold id, only when the lease carries an ID token.
  std::optional<std::pair<TokenLease, std::uint64_t>> step_up_lease(const Moment& now);
  std::optional<StepUpView> step_up_status(const Moment& now);
  bool mark_step_up_proved(std::uint64_t hold_id);
  std::optional<RegisterHoldContext> register_hold_context(std::uint64_t hold_id);
  bool drop_step_up_if_current(std::uint64_t hold_id);
  std::optional<HeldSession> take_hold(std::uint64_t hold_id, StepUpOrigin::Kind wanted);
  std::optional<HeldSession> take_register_hold(std::uint64_t id) {
    return take_hold(id, StepUpOrigin::Kind::Register);
  }
  std::optional<HeldSession> take_transition_hold(std::uint64_t id) {
    return take_hold(id, StepUpOrigin::Kind::Transition);
  }
  // Makes the held session the live one; returns the new generation.
  Generation install_reinstated(HeldSession held);

 private:
  void drop_lapsed_hold(const Moment& now);
  std::shared_ptr<async::Clock> clock_;
};

// The session lock ("tenant session state") and the resume-material cell, shared by the facade,
// its operations, guards and prepared restores. Where both are needed the resume cell is
// locked first.
using SessionCell = async::Mutex<TenantSessionState>;
using ResumeCell = async::Mutex<std::optional<SsoResumeMaterial>>;
using SharedSession = std::shared_ptr<SessionCell>;
using SharedResume = std::shared_ptr<ResumeCell>;

// The guard of a lock, or none when it is poisoned.
template <typename T>
std::optional<typename async::Mutex<T>::Guard> try_lock(async::Mutex<T>& cell) {
  try {
    return cell.lock();
  } catch (const async::PoisonedLock&) {
    return std::nullopt;
  }
}

tl::expected<void, OrvaneError> ensure_auth_generation(SessionCell& session, Generation g);
OrvaneError authentication_session_expired();
// Removes the hold whatever it is; proceeds over a poisoned lock.
void drop_step_up_state(SessionCell& session);
// Clears the session and the hold and empties the resume material; proceeds over poisoned locks.
void clear_sso_session_and_step_up_state(ResumeCell& resume, SessionCell& session);

}  // namespace orvane::auth
