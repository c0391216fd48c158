// The step-up operations of the facade. Every operation that talks to management holds the
// facade's operation flag for its whole run (through its HeldCall, so an aborted task frees it),
// opens one fresh connection and acts only on the hold it started on: the lease, the check after
// the reply and the classification all carry that hold's identity.
#include <memory>
#include <optional>
#include <variant>

#include "core/auth/blocking.h"
#include "core/auth/principal.h"
#include "core/auth/register_flow.h"
#include "core/auth/step_up.h"
#include "core/base/totp_setup.h"
#include "core/store/tenant_store.h"
#include "lib/log/log.h"

namespace orvane::step_up {

namespace {

using auth::AuthClient;
using auth::HeldRegisterContext;
using auth::OperationClaim;
using auth::RegisterOutcome;
using auth::Result;
using auth::SharedSession;
using auth::StepUpOrigin;
using auth::Task;
using C = OrvaneError::Case;
using K = StepUpRejection::Kind;

std::shared_ptr<spdlog::logger> ops_log() { return logging::logger("Core"); }

// What an operation carries from its start to its end; dropping it frees the operation flag.
struct HeldCall {
  // Shared context of this operation: the session and resume cells, the authority, the profile and
  // the pending identity are reached through it.
  HeldRegisterContext context;
  // A snapshot taken when the operation started. Its `proved` and `throttled` values are not
  // refreshed, so code that runs after a wait must ask the session again and use the view for the
  // hold's identity and origin.
  StepUpView view;
  // The claim on the operation flag. It has to stay in this struct for the whole run, because its
  // destruction lets the next operation start.
  OperationClaim slot;
  std::uint64_t id() const { return view.id; }
  auth::SessionCell& session() const { return *context.session; }
};
using Held = std::variant<HeldCall, StepUpRejection>;

// Calls that a running throttle timer stops locally. List, Start and SendVerificationEmail are
// left out, so they still go to management while the timer runs.
bool throttled_call(Call call) {
  return call == Call::Prove || call == Call::SendCode || call == Call::Confirm ||
         call == Call::Challenge;
}

// Slot, context, hold view and the local throttle; an early class ends the call unsent.
Result<Held> held_call(AuthClient& self, Call call) {
  // The flag is claimed before the hold is read, so two operations cannot both start on the same
  // hold. On the early returns below, the local `slot` goes out of scope and frees the flag again.
  auto slot = self.begin_step_up_operation();
  if (!slot) return tl::unexpected(slot.error());
  auto context = self.step_up_context();
  if (!context) return tl::unexpected(context.error());
  // No id is given, so whichever hold is live now becomes the operation's hold. From here on
  // everything compares against its id.
  auto view = hold_view(*context->session, std::nullopt);
  if (!view) return Held(StepUpRejection::sign_in_again(SignInAgainReason::NotPending));
  // A proof looks at a proved Register hold before the throttle.
  if (throttled_call(call) && call != Call::Prove && view->throttled) {
    // Rounding up keeps the caller from retrying too soon: 1.2 seconds left is reported as 2.
    return Held(StepUpRejection::throttled(seconds_rounded_up(*view->throttled)));
  }
  return Held(HeldCall{std::move(*context), *view, std::move(*slot)});
}

// Leases the held tokens once the server key is known; marks the call as having lost its hold
// when the hold lapsed, changed, its token expired or the lock is poisoned.
login::StepUpLease lease_of(SharedSession session, std::uint64_t hold_id,
                            std::shared_ptr<bool> lost) {
  // The closure owns the shared session pointer and a share of `lost`, so it does not depend on
  // the caller's locals when the exchange asks for the tokens. The caller reads `lost` after the
  // exchange has failed.
  return [session = std::move(session), hold_id, lost]() -> std::optional<login::StepUpTokens> {
    auto leased = with_session(*session, [&](auth::TenantSessionState& state)
                                             -> std::optional<login::StepUpTokens> {
      // One clock reading serves both the lapse check and the token lease, so the two cannot
      // disagree about the time.
      const auto now = state.now();
      if (state.hold && state.hold->lapsed(now)) state.hold.reset();
      // The user may have cancelled and signed in again while the connection was opening. With
      // hold 7 at the start and hold 8 now, nothing is leased, so the new sign-in's tokens are not
      // used for the old operation.
      if (!state.hold || state.hold->id != hold_id) return std::nullopt;
      // An expired token gives no lease, but the hold itself is left in place here.
      auto tokens = state.hold->held.lease(now);
      if (!tokens) return std::nullopt;
      return login::StepUpTokens{std::move(tokens->token), std::move(tokens->id_token)};
    });
    // Two layers of optional: the outer one is empty when the lock was poisoned, the inner one
    // when the step found nothing to lease. Both count as a lost hold.
    if (!leased || !*leased) {
      *lost = true;
      return std::nullopt;
    }
    return std::move(**leased);
  };
}

using step_up::sign_in_again;
using step_up::to_outcome;

// A failed exchange: a lost hold ends unclassified and unlogged.
StepUpRejection failure(const HeldCall& call, const ClientError& error, Call which, bool lost) {
  // Must come before reject(), which could otherwise log the error, drop a hold or arm a throttle
  // timer for an exchange that had no tokens to send.
  if (lost) return StepUpRejection::sign_in_again(SignInAgainReason::NotPending);
  return reject(call.session(), call.id(), error, which);
}

// The management connection, or what ends the operation: Configuration and Panic are returned,
// any other failure is management being unreachable.
struct Connection {
  // Three states are possible: a client, an error, or neither. Neither means management could not
  // be reached, so callers test `error` first and then read a missing client as Unavailable.
  std::optional<login::Client> client;
  std::optional<OrvaneError> error;
};
Task<Connection> connect(const HeldCall& call, auth::SystemInfoPtr provider) {
  std::optional<Result<login::Client>> opened;
  // A provider is passed for a Register hold that carries one; the other operations pass null and
  // take the plain connection.
  if (provider) {
    auto awaited = call.context.context.connect_with_provider(std::move(provider));
    opened.emplace(co_await std::move(awaited));
  } else {
    auto awaited = call.context.context.connect();
    opened.emplace(co_await std::move(awaited));
  }
  Connection out;
  if (*opened) {
    out.client.emplace(std::move(**opened));
  } else if (opened->error().kind() == C::Configuration || opened->error().kind() == C::Panic) {
    // For any other kind both fields stay empty, which the callers turn into the Unavailable
    // outcome instead of an error.
    out.error = opened->error();
  }
  co_return out;
}

// More than a read: hold_view() drops a lapsed hold and, over a poisoned lock, the whole step-up
// state. Called after a reply, it tells whether the result still belongs to the hold the operation
// started on.
bool still_held(const HeldCall& call) { return hold_view(call.session(), call.id()).has_value(); }

// Common frame of the operations. held_call() claims the flag and picks the hold, an early refusal
// is mapped to the outcome type O, and otherwise `body` runs on the held call. `self`, `body` and
// `call` all live in this coroutine's frame until the body is done.
template <typename O, typename Body>
Task<Result<O>> run_held(std::shared_ptr<AuthClient> self, Call which, Body body) {
  auto held = held_call(*self, which);
  if (!held) co_return tl::unexpected(held.error());
  if (auto* early = std::get_if<StepUpRejection>(&*held)) co_return to_outcome<O>(*early);
  // Moved out of the variant into the frame, because the body takes it by reference and keeps
  // using it across its waits. The flag is freed when this frame ends, on success, on error or
  // when the task is aborted.
  HeldCall call = std::get<HeldCall>(std::move(*held));
  // The bodies are mostly lambdas that are coroutines themselves, and these reach their captures
  // through the closure. `body` therefore has to outlive the wait, which it does as a parameter of
  // this coroutine.
  auto awaited = body(call);
  Result<O> out = co_await std::move(awaited);
  co_return out;
}

// The context is gathered once before the slot, so that its error shows even while busy.
template <typename O, typename Body>
Task<Result<O>> step_up_operation(std::shared_ptr<AuthClient> self, Call which, Body body) {
  // This function is no coroutine, so the check runs at the call itself and not when the task is
  // first awaited. The context found here is discarded; held_call() gathers it again once it has
  // the flag.
  auto context = self->step_up_context();
  if (!context) return auth::ready<O>(tl::unexpected(context.error()));
  return auth::contained<O>(run_held<O>(std::move(self), which, std::move(body)));
}

// ---- finishing a held registration ----

OrvaneError owner_error(auth::OwnerDecision decision) {
  // Called for decisions other than Owned. Mismatch gets its own error, and whatever else kept the
  // owner from being confirmed reads as PrincipalUnavailable.
  return OrvaneError(decision == auth::OwnerDecision::Mismatch ? C::PrincipalMismatch
                                                               : C::PrincipalUnavailable);
}

// An error without a server status, for which status() is null, does not count as a denial.
bool permission_denied(const ClientError& error) {
  const auto* status = error.status();
  return status != nullptr && status->code == rpc::StatusCode::PermissionDenied;
}

// Takes the live Register hold with `hold_id` out, installs it and publishes its resume
// material; false when it is gone or a lock is poisoned.
bool install_register_hold(auth::ResumeCell& resume, auth::SessionCell& session,
                           std::uint64_t hold_id) {
  // The last argument is true for a Register hold; prove() passes false for a transition hold.
  return auth::reinstate_step_up_if_current(resume, session, hold_id, true).has_value();
}

// Finishes a proved Register hold: checks the store for an existing slot, sends the Register,
// checks that the profile belongs to the returned principal, then commits the identity and
// installs the session in one job. No lock is held across the waits, so each stage must allow for
// the hold having gone. `client` and `call` are borrowed from the awaiting caller, which keeps
// them alive.
Task<Result<SecondFactorOutcome>> register_over(const login::Client& client, const HeldCall& call) {
  const auto not_pending = sign_in_again<SecondFactorOutcome>(SignInAgainReason::NotPending);
  const std::uint64_t id = call.id();
  // The hold's context is fetched under the lock and used after it is released, since the file and
  // network steps below must not run with the session locked.
  auto hold_context = with_session(call.session(), [&](auth::TenantSessionState& state) {
    return state.register_hold_context(id);
  });
  if (!hold_context || !*hold_context) co_return not_pending;
  const auto store = (*hold_context)->store;
  const std::string authority = call.context.authority;

  if (store) {
    auto awaited = auth::blocking(call.slot, [store, authority] {
      return store->has_enrolled_slot_for_authority(authority);
    });
    auto slot = co_await std::move(awaited);
    // A store that cannot be read ends the operation but keeps the hold. It is still proved, so
    // the registration can be tried again without a second factor.
    if (!slot) co_return tl::unexpected(store::to_orvane_error(slot.error()));
    if (*slot) {
      // An enrolled slot for this authority already exists, so this hold cannot be finished as a
      // new registration. It is dropped and the caller is told to register instead.
      drop_if_current(call.session(), id);
      co_return tl::unexpected(OrvaneError(C::RegistrationRequired));
    }
  }

  // The Register refers to its tokens by the hold's id, which ties the request to this hold and
  // not to a later one.
  const auto source = auth::RegisterTokenSource::of_hold(id);
  // Shared with the dispatch, which outlasts no local here but fills it on the way; it is read at
  // the end to tell an interactive registration from an ordinary login.
  auto facts = std::make_shared<auth::FactsCell>();
  auto dispatching = auth::dispatch_register(source, client, login::LoginParameters{},
                                             call.context.session, facts);
  auto registered = co_await std::move(dispatching);
  if (!registered) {
    const ClientError& error = registered.error();
    if (error.is_tenant_mfa_required()) {
      ops_log()->warn("step-up register retry: tenant asked for a second factor again");
      // The tenant did not accept the proof already given. Keeping the hold would leave it marked
      // as proved, and each retry would go straight back to the same Register.
      drop_if_current(call.session(), id);
      co_return sign_in_again<SecondFactorOutcome>(SignInAgainReason::RefusedAgain);
    }
    // A Register that could not be built because the hold went is no failure of the server.
    if (error.kind() == ClientError::Kind::RequestBuild && !still_held(call)) co_return not_pending;
    // A denial can mean that the user must first choose a tenant. The probe decides: when it says
    // keep, the denial is returned and the hold stays; otherwise the held session is installed and
    // the caller is asked for a tenant selection. No identity is committed on this path, because
    // no principal came back.
    if (permission_denied(error)) {
      auto probing = auth::probe_register_denial_memberships(client, call.context.session, source);
      const bool keep = co_await std::move(probing);
      if (keep) co_return tl::unexpected(auth::map_client_error(error));
      if (!install_register_hold(*call.context.resume, call.session(), id)) co_return not_pending;
      ops_log()->info("step-up: enrolment finished on the held session");
      co_return SecondFactorOutcome{SecondFactorOutcome::Registered{RegisterOutcome::TenantSelectionRequired}};
    }
    // Other failures leave the hold as it is, so retry_second_factor_enrolment() can pick it up
    // while it lives.
    co_return tl::unexpected(auth::map_client_error(error));
  }

  const std::string principal = registered->user_principal_id();
  auto profile = call.context.profile;
  // The job gets its own copies of the profile, authority and principal, so it does not refer to
  // this coroutine's frame.
  auto checking = auth::blocking(call.slot, [profile, authority, principal] {
    return auth::evaluate_profile_owner(profile.get(), authority, principal);
  });
  const auto decision = co_await std::move(checking);
  if (decision != auth::OwnerDecision::Owned) {
    // Both a mismatch and an undecidable owner end the hold, so the sign-in cannot be retried into
    // a profile that is not confirmed as its own.
    drop_if_current(call.session(), id);
    co_return tl::unexpected(owner_error(decision));
  }
  // The digest covers authority and principal together, so the same principal id under two
  // authorities gives two owners.
  const auto digest = principal::owner_digest(authority, principal);
  // The commit and the take-over run whole under both locks, as one file job.
  enum class Finished : std::uint8_t { Installed, Gone };
  auto committing = auth::blocking(
      call.slot, [resume = call.context.resume, session = call.context.session, id,
                  pending = call.context.pending, digest]() -> Result<Finished> {
        // The resume slot is locked before the session, the order used wherever both are needed;
        // reversing it here could deadlock with release_second_factor().
        auto resume_guard = auth::try_lock(*resume);
        if (!resume_guard) return Finished::Gone;
        auto session_guard = auth::try_lock(*session);
        if (!session_guard) {
          auth::drop_step_up_state(*session);
          return Finished::Gone;
        }
        auto& state = **session_guard;
        // Checked again under the lock because cancel_second_factor() and release_second_factor()
        // do not claim the operation flag, and the hold may also have lapsed or been replaced
        // during the waits.
        auto view = state.step_up_status(state.now());
        if (!view || view->id != id || view->origin.kind != StepUpOrigin::Kind::Register)
          return Finished::Gone;
        // Committed before the hold is taken out: if the write fails, the hold is still in place
        // and the operation can be repeated. The locks stay held, so the hold cannot be cancelled
        // between the commit and the take-over.
        auto committed = auth::commit_pending_identity(pending, digest);
        if (!committed) return tl::unexpected(committed.error());
        auto held = state.take_register_hold(id);
        if (!held) return Finished::Gone;
        // The resume material has to be moved out first, since the next line gives the rest of
        // `held` away.
        auto material = std::move(held->resume);
        state.install_reinstated(std::move(*held));
        (*resume_guard)->reset();
        **resume_guard = std::move(material);
        return Finished::Installed;
      });
  auto finished = co_await std::move(committing);
  if (!finished) co_return tl::unexpected(finished.error());
  if (*finished == Finished::Gone) co_return not_pending;
  ops_log()->info("step-up: enrolment finished on the held session");
  const auto outcome = facts->recorded() ? RegisterOutcome::InteractiveRegistration
                                         : RegisterOutcome::OrdinaryLogin;
  co_return SecondFactorOutcome{SecondFactorOutcome::Registered{outcome}};
}

// The system info captured with a Register hold, so the connection is opened with what that
// sign-in started with. Null for a transition hold, or when the hold is gone, which makes
// connect() open the plain connection.
auth::SystemInfoPtr register_provider(const HeldCall& call) {
  if (call.view.origin.kind != StepUpOrigin::Kind::Register) return nullptr;
  auto context = with_session(call.session(), [&](auth::TenantSessionState& state) {
    return state.register_hold_context(call.id());
  });
  if (!context || !*context) return nullptr;
  return (*context)->system_info;
}

// Opens the connection of a proved Register hold and finishes it.
Task<Result<SecondFactorOutcome>> finish_register(const HeldCall& call) {
  auto opening = connect(call, register_provider(call));
  auto connection = co_await std::move(opening);
  if (connection.error) co_return tl::unexpected(*connection.error);
  if (!connection.client) co_return SecondFactorOutcome{SecondFactorOutcome::Unavailable{}};
  // `connection` stays in this frame until register_over() is done, which borrows its client.
  auto finishing = register_over(*connection.client, call);
  auto out = co_await std::move(finishing);
  co_return out;
}

Task<Result<SecondFactorOutcome>> prove(HeldCall& call, SecondFactorMethod method,
                                        std::shared_ptr<secret::String> code) {
  const bool register_hold = call.view.origin.kind == StepUpOrigin::Kind::Register;
  // Decided before the throttle and before the code is looked at. When an earlier proof was
  // accepted but the registration then failed, the next call finishes it whatever code was typed
  // and even while the timer runs.
  if (register_hold && call.view.proved) {
    auto finishing = finish_register(call);
    auto out = co_await std::move(finishing);
    co_return out;
  }
  // held_call() leaves the throttle of a proof to this point, so that the proved case above gets
  // past it.
  if (call.view.throttled) {
    co_return SecondFactorOutcome{SecondFactorOutcome::Throttled{seconds_rounded_up(*call.view.throttled)}};
  }
  // Refused input ends here, before a connection is opened, and so costs no attempt at the server.
  auto checked = checked_code(method, std::move(*code));
  if (!checked) co_return SecondFactorOutcome{SecondFactorOutcome::CodeInvalid{}};

  auto opening = connect(call, register_provider(call));
  auto connection = co_await std::move(opening);
  if (connection.error) co_return tl::unexpected(*connection.error);
  if (!connection.client) co_return SecondFactorOutcome{SecondFactorOutcome::Unavailable{}};
  auto lost = std::make_shared<bool>(false);
  // The method is carried over by its number, so the public and the client enum must keep equal
  // values.
  auto proving = connection.client->prove_second_factor_with(
      lease_of(call.context.session, call.id(), lost),
      static_cast<login::SecondFactorMethod>(static_cast<std::int32_t>(method)),
      std::move(*checked));
  auto proved = co_await std::move(proving);
  if (!proved) co_return to_outcome<SecondFactorOutcome>(failure(call, proved.error(), Call::Prove, *lost));

  ops_log()->info("step-up: second factor accepted register={}", register_hold);
  const std::uint64_t id = call.id();
  if (register_hold) {
    // Marked before the Register is sent. If that fails, the hold remembers the accepted factor
    // and the user need not give a second code.
    auto marked = with_session(call.session(), [&](auth::TenantSessionState& state) {
      return state.mark_step_up_proved(id);
    });
    if (!marked || !*marked) co_return sign_in_again<SecondFactorOutcome>(SignInAgainReason::NotPending);
    auto finishing = register_over(*connection.client, call);
    auto out = co_await std::move(finishing);
    co_return out;
  }
  // A transition hold needs no Register: the held session is put back as proved, provided the hold
  // with this id is still the live one.
  if (auth::reinstate_step_up_if_current(*call.context.resume, call.session(), id, false))
    co_return SecondFactorOutcome{SecondFactorOutcome::Proved{}};
  // The empty step is run for the side effect of with_session(): if the lock is poisoned, the
  // step-up state is dropped.
  with_session(call.session(), [](auth::TenantSessionState&) { return true; });
  co_return sign_in_again<SecondFactorOutcome>(SignInAgainReason::NotPending);
}

// Converts by number, so both enums must keep the same values for the same methods.
login::SecondFactorMethod wire_method(SecondFactorMethod method) {
  return static_cast<login::SecondFactorMethod>(static_cast<std::int32_t>(method));
}

}  // namespace

}  // namespace orvane::step_up

namespace orvane::auth {

using namespace orvane::step_up;

// Takes no operation flag, so it can be called while an operation is waiting. Although const, it
// can drop a hold that has lapsed.
std::optional<PendingSecondFactor> AuthClient::pending_second_factor() const {
  auto view = hold_view(*session_, std::nullopt);
  if (!view) return std::nullopt;
  PendingSecondFactor out;
  const bool transition = view->origin.kind == StepUpOrigin::Kind::Transition;
  out.origin = transition ? SecondFactorOrigin::TenantTransition : SecondFactorOrigin::Register;
  // The account is filled in for a tenant transition alone; a Register hold leaves it empty.
  if (transition) out.account_id = view->origin.target;
  out.remaining_seconds = view->remaining_seconds;
  out.proved = view->proved;
  return out;
}

// Works without the operation flag and so also during a running operation. That operation then
// finds its hold gone at the lease or at the check after the reply, and ends with NotPending.
void AuthClient::cancel_second_factor() { drop_step_up_state(*session_); }

// Gives a held tenant transition back to the session without a proof. A Register hold has no
// earlier session to return to and is dropped as NotReleasable, as is any hold found behind a
// poisoned lock.
SecondFactorReleaseOutcome AuthClient::release_second_factor() {
  SecondFactorReleaseOutcome outcome = SecondFactorReleaseOutcome::NotPending;
  {
    // The poison flags are read separately because the locks below are taken regardless; a
    // poisoned state is still entered here, but then just to clear the hold.
    const bool resume_poisoned = resume_material_->poisoned();
    auto resume_guard = resume_material_->lock_ignoring_poison();
    const bool session_poisoned = session_->poisoned();
    auto session_guard = session_->lock_ignoring_poison();
    auto& state = *session_guard;
    auto view = state.step_up_status(state.now());
    if (!view) {
      outcome = SecondFactorReleaseOutcome::NotPending;
    } else if (resume_poisoned || session_poisoned ||
               view->origin.kind == StepUpOrigin::Kind::Register) {
      state.hold.reset();
      outcome = SecondFactorReleaseOutcome::NotReleasable;
    } else if (auto held = state.take_transition_hold(view->id)) {
      // Moved out before install_reinstated() takes the rest of the hold, then placed in the
      // resume slot while both locks are held, so session and resume material change together.
      auto material = std::move(held->resume);
      state.install_reinstated(std::move(*held));
      // Given back unproved: a later refusal may hold this session again.
      state.reinstated = false;
      resume_guard->reset();
      *resume_guard = std::move(material);
      outcome = SecondFactorReleaseOutcome::Released;
    }
  }
  step_up::ops_log()->info("step-up: held sign-in given back outcome={}", variant_name(outcome));
  return outcome;
}

Task<Result<SecondFactorOutcome>> AuthClient::prove_second_factor(SecondFactorMethod method,
                                                                  std::string code) {
  // The code goes into a wiping buffer and the plain string is overwritten at once, before
  // anything waits. Shared ownership lets the closure carry it without making further copies of
  // the secret.
  auto held_code = std::make_shared<secret::String>(code);
  secret::wipe(code.data(), code.size());
  return step_up_operation<SecondFactorOutcome>(
      shared_from_this(), Call::Prove,
      [method, held_code](HeldCall& call) { return prove(call, method, held_code); });
}

// Finishes a Register hold whose factor was accepted earlier, without asking for a code. It does
// not go through step_up_operation(), since it needs a hold that is both of Register origin and
// proved, and takes no notice of the throttle.
Task<Result<SecondFactorOutcome>> AuthClient::retry_second_factor_enrolment() {
  auto context = step_up_context();
  if (!context) return ready<SecondFactorOutcome>(tl::unexpected(context.error()));
  // Captures nothing and takes `self` as a parameter: a parameter is kept in the coroutine's
  // frame, while a capture would go with this local closure when the function returns.
  auto body = [](std::shared_ptr<AuthClient> self) -> Task<Result<SecondFactorOutcome>> {
    auto slot = self->begin_step_up_operation();
    if (!slot) co_return tl::unexpected(slot.error());
    auto again = self->step_up_context();
    if (!again) co_return tl::unexpected(again.error());
    auto view = hold_view(*again->session, std::nullopt);
    if (!view || view->origin.kind != StepUpOrigin::Kind::Register || !view->proved)
      co_return sign_in_again<SecondFactorOutcome>(SignInAgainReason::NotPending);
    HeldCall call{std::move(*again), *view, std::move(*slot)};
    auto finishing = finish_register(call);
    auto out = co_await std::move(finishing);
    co_return out;
  };
  return contained<SecondFactorOutcome>(body(shared_from_this()));
}

Task<Result<SecondFactorListOutcome>> AuthClient::list_second_factors() {
  using O = SecondFactorListOutcome;
  return step_up_operation<O>(shared_from_this(), Call::List, [](HeldCall& call) -> Task<Result<O>> {
    auto opening = connect(call, nullptr);
    auto connection = co_await std::move(opening);
    if (connection.error) co_return tl::unexpected(*connection.error);
    if (!connection.client) co_return O{O::Unavailable{}};
    auto lost = std::make_shared<bool>(false);
    auto exchange = connection.client->list_second_factors(lease_of(call.context.session, call.id(), lost));
    auto reply = co_await std::move(exchange);
    if (!reply) co_return to_outcome<O>(failure(call, reply.error(), Call::List, *lost));
    // The user may have cancelled during the exchange; a reply for a hold that is gone is not
    // delivered.
    if (!still_held(call)) co_return sign_in_again<O>(SignInAgainReason::NotPending);
    O out{O::Listed{methods(reply->factors), methods(reply->allowed_methods)}};
    const auto& listed = std::get<O::Listed>(out.value);
    step_up::ops_log()->info("step-up: second factors listed held={} allowed={}",
                             listed.factors.size(), listed.allowed_methods.size());
    co_return out;
  });
}

Task<Result<SecondFactorCodeOutcome>> AuthClient::send_second_factor_code() {
  using O = SecondFactorCodeOutcome;
  return step_up_operation<O>(shared_from_this(), Call::SendCode, [](HeldCall& call) -> Task<Result<O>> {
    auto opening = connect(call, nullptr);
    auto connection = co_await std::move(opening);
    if (connection.error) co_return tl::unexpected(*connection.error);
    if (!connection.client) co_return O{O::Unavailable{}};
    auto lost = std::make_shared<bool>(false);
    auto exchange = connection.client->send_second_factor_code(lease_of(call.context.session, call.id(), lost));
    auto reply = co_await std::move(exchange);
    if (!reply) co_return to_outcome<O>(failure(call, reply.error(), Call::SendCode, *lost));
    // The mail has gone out whatever became of the hold.
    if (*reply) {
      step_up::ops_log()->info("step-up: second factor code sent code_length={}", **reply);
    } else {
      step_up::ops_log()->info("step-up: second factor code sent code_length=none");
    }
    if (!still_held(call)) co_return sign_in_again<O>(SignInAgainReason::NotPending);
    std::optional<std::uint32_t> length;
    // A length is passed on if it is from 1 to 64: 6 stays 6, while 0 or 65 becomes none. The code
    // still counts as sent.
    if (*reply && **reply >= 1 && **reply <= 64) length = **reply;
    co_return O{O::Sent{length}};
  });
}

Task<Result<VerificationEmailOutcome>> AuthClient::send_verification_email() {
  using O = VerificationEmailOutcome;
  return step_up_operation<O>(shared_from_this(), Call::SendVerificationEmail, [](HeldCall& call) -> Task<Result<O>> {
    auto opening = connect(call, nullptr);
    auto connection = co_await std::move(opening);
    if (connection.error) co_return tl::unexpected(*connection.error);
    if (!connection.client) co_return O{O::Unavailable{}};
    auto lost = std::make_shared<bool>(false);
    auto exchange = connection.client->send_verification_email(lease_of(call.context.session, call.id(), lost));
    auto reply = co_await std::move(exchange);
    if (!reply) co_return to_outcome<O>(failure(call, reply.error(), Call::SendVerificationEmail, *lost));
    // Checked before the log line, unlike in send_second_factor_code(), so a mail whose hold has
    // gone meanwhile is not logged here.
    if (!still_held(call)) co_return sign_in_again<O>(SignInAgainReason::NotPending);
    step_up::ops_log()->info("step-up: verification email sent");
    co_return O{O::Sent{std::move(*reply)}};
  });
}

Task<Result<SecondFactorEnrolmentOutcome>> AuthClient::start_second_factor_enrolment(
    SecondFactorMethod method) {
  using O = SecondFactorEnrolmentOutcome;
  return step_up_operation<O>(shared_from_this(), Call::Start, [method](HeldCall& call) -> Task<Result<O>> {
    auto opening = connect(call, nullptr);
    auto connection = co_await std::move(opening);
    if (connection.error) co_return tl::unexpected(*connection.error);
    if (!connection.client) co_return O{O::Unavailable{}};
    auto lost = std::make_shared<bool>(false);
    auto exchange = connection.client->start_second_factor_enrolment(
        lease_of(call.context.session, call.id(), lost), wire_method(method));
    auto reply = co_await std::move(exchange);
    if (!reply) co_return to_outcome<O>(failure(call, reply.error(), Call::Start, *lost));
    // A set-up that is not delivered is wiped with the reply.
    if (!still_held(call)) co_return sign_in_again<O>(SignInAgainReason::NotPending);
    step_up::ops_log()->info("step-up: second factor setup started method={}",
                             variant_name(method));
    // A placeholder that the three branches below replace; Unavailable does not leave this point
    // as a result.
    O out{O::Unavailable{}};
    if (auto* totp = std::get_if<login::TotpEnrolment>(&*reply)) {
      out.value = O::Totp{make_object<TotpSetup>(totp->uri.reveal(), totp->secret.reveal())};
    } else if (auto* key = std::get_if<login::SecurityKeyEnrolment>(&*reply)) {
      out.value = O::SecurityKey{std::move(key->registration_id), std::move(key->creation_options),
                                 std::move(key->relying_party_id)};
    } else {
      // The last alternative, read with std::get, which throws if the reply holds something else.
      // A new kind of enrolment therefore needs its own branch above.
      out.value = O::EmailArmed{methods(std::get<login::EmailEnrolment>(*reply).factors)};
    }
    co_return out;
  });
}

Task<Result<SecondFactorConfirmOutcome>> AuthClient::confirm_second_factor_enrolment(
    SecondFactorConfirmation confirmation) {
  using O = SecondFactorConfirmOutcome;
  // Held by shared pointer so the closure stays copyable while the confirmation inside is moved
  // out once, by the check.
  auto given = std::make_shared<SecondFactorConfirmation>(std::move(confirmation));
  return step_up_operation<O>(shared_from_this(), Call::Confirm, [given](HeldCall& call) -> Task<Result<O>> {
    // The local check comes before the connection, so a malformed code, a bad key answer or a key
    // name that is too long is answered without contacting management.
    auto checked = Confirmation::checked(std::move(*given));
    if (!checked) {
      switch (checked.error()) {
        case Confirmation::Refusal::CodeInvalid:
          co_return O{O::CodeInvalid{}};
        case Confirmation::Refusal::KeyRejected:
          co_return O{O::KeyRejected{}};
        case Confirmation::Refusal::KeyNameTooLong:
          co_return O{O::KeyNameTooLong{}};
      }
    }
    auto opening = connect(call, nullptr);
    auto connection = co_await std::move(opening);
    if (connection.error) co_return tl::unexpected(*connection.error);
    if (!connection.client) co_return O{O::Unavailable{}};
    auto lost = std::make_shared<bool>(false);
    // A registration present means a security key; otherwise the check has produced a TOTP code.
    // The exchange takes both arguments, so the one that does not apply is passed empty.
    const bool key = checked->registration.has_value();
    auto exchange = connection.client->confirm_second_factor_enrolment_with(
        lease_of(call.context.session, call.id(), lost),
        key ? login::SecondFactorMethod::SecurityKey : login::SecondFactorMethod::Totp,
        key ? secret::String() : std::move(*checked->totp_code),
        key ? std::move(*checked->registration) : login::SecurityKeyRegistration{});
    auto reply = co_await std::move(exchange);
    if (!reply) co_return to_outcome<O>(failure(call, reply.error(), Call::Confirm, *lost));
    if (!still_held(call)) co_return sign_in_again<O>(SignInAgainReason::NotPending);
    step_up::ops_log()->info("step-up: second factor setup confirmed");
    co_return O{O::Confirmed{methods(*reply)}};
  });
}

Task<Result<SecurityKeyChallengeOutcome>> AuthClient::challenge_security_key() {
  using O = SecurityKeyChallengeOutcome;
  return step_up_operation<O>(shared_from_this(), Call::Challenge, [](HeldCall& call) -> Task<Result<O>> {
    auto opening = connect(call, nullptr);
    auto connection = co_await std::move(opening);
    if (connection.error) co_return tl::unexpected(*connection.error);
    if (!connection.client) co_return O{O::Unavailable{}};
    auto lost = std::make_shared<bool>(false);
    auto exchange = connection.client->challenge_security_key(lease_of(call.context.session, call.id(), lost));
    auto reply = co_await std::move(exchange);
    if (!reply) co_return to_outcome<O>(failure(call, reply.error(), Call::Challenge, *lost));
    if (!still_held(call)) co_return sign_in_again<O>(SignInAgainReason::NotPending);
    step_up::ops_log()->info("step-up: security key challenged");
    co_return O{O::Challenged{std::move(reply->request_options), std::move(reply->relying_party_id)}};
  });
}

}  // namespace orvane::auth
