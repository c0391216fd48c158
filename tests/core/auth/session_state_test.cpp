// The in-memory sign-on session on manual clocks: deadlines on both clocks, generations,
// selection epochs and the step-up hold.
#include <gtest/gtest.h>

#include "core/auth/session_state.h"
#include "lib/async/manual_clock.h"

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;

// The state shares the clock with the test, so moving the clock moves the session's time. The
// clock is declared first because the state is constructed from it.
class SessionStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  TenantSessionState state{clock};

  // This writes the live cell directly, leaving the generation as it was. Clearing first matters:
  // without an ID token life, no ID token from an earlier install is left behind.
  void install(std::chrono::nanoseconds life, std::optional<std::chrono::nanoseconds> id_life = {}) {
    const Moment now = state.now();
    state.live.clear();
    state.live.token.assign("token-text");
    // The system clock may tick more coarsely than nanoseconds, and such a conversion is not
    // implicit, so the cast is needed to compile on every platform.
    state.live.wall_deadline = now.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(life);
    state.live.monotonic_deadline = now.mono + life;
    if (id_life) {
      state.live.id_token.assign("id-token-text");
      state.live.id_token_wall_deadline =
          now.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(*id_life);
      state.live.id_token_monotonic_deadline = now.mono + *id_life;
    }
  }

  // The hold and its ID token get the same life on both clocks, so a test that wants one to lapse
  // first must change that deadline afterwards. A previous hold is replaced.
  void hold(std::uint64_t id, std::chrono::seconds life, StepUpOrigin::Kind kind) {
    StepUpHold h;
    h.origin.kind = kind;
    h.id = id;
    h.held.token.assign("held-token");
    h.held.id_token.assign("held-id");
    const Moment now = state.now();
    h.held.id_token_wall_deadline = now.wall + life;
    h.held.id_token_monotonic_deadline = now.mono + life;
    h.wall_deadline = now.wall + life;
    h.monotonic_deadline = now.mono + life;
    state.hold = std::move(h);
  }
};

TEST_F(SessionStateTest, TokenDeadlinesOnBothClocks) {
  // Neither deadline: usable, but no remaining time to report.
  state.live.token.assign("t");
  EXPECT_FALSE(state.live.is_expired(state.now()));
  EXPECT_TRUE(state.live.lease(state.now()));
  EXPECT_EQ(state.live.remaining_seconds_at(state.now()), std::nullopt);
  // Only a wall deadline: still nothing to report.
  state.live.wall_deadline = state.now().wall + 100s;
  EXPECT_EQ(state.live.remaining_seconds_at(state.now()), std::nullopt);

  // Part seconds are dropped, not rounded: 3.9 s left is reported as 3.
  install(3900ms);
  EXPECT_EQ(state.live.remaining_seconds_at(state.now()), 3u);
  // 200 years of 365 days are 6307200000 s, more than 32 unsigned bits hold, so the result stops
  // at 4294967295 instead of wrapping to a small number.
  install(std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(state.live.remaining_seconds_at(state.now()), 4294967295u);
}

TEST_F(SessionStateTest, AWallClockJumpNeverExtendsASession) {
  install(60s);
  // The calendar jumps back a day: the monotonic deadline still ends the session.
  clock->set_wall(clock->wall_now() - std::chrono::hours(24));
  // The wall deadline now looks a day and 60 s away, but the nearer monotonic one decides.
  EXPECT_EQ(state.live.remaining_seconds_at(state.now()), 60u);
  // Advancing by exactly the lifetime shows that a session is expired at its deadline, not just
  // after it.
  clock->advance(60s);
  EXPECT_TRUE(state.live.is_expired(state.now()));
  // The lease is asked for with the current generation, so Stale can only come from the expiry.
  const Generation before = state.generation();
  EXPECT_EQ(state.lease(before).error(), TokenCellError::Stale);
  EXPECT_TRUE(state.live.token.empty());  // the lapsed token is wiped by the lease

  // The calendar jumps forward past the wall deadline: expired although monotonic time is left.
  install(60s);
  // Only the wall clock moves here, one second past the 60 s deadline. An expired session reports
  // no remaining time rather than zero.
  clock->set_wall(clock->wall_now() + 61s);
  EXPECT_TRUE(state.live.is_expired(state.now()));
  EXPECT_EQ(state.live.remaining_seconds_at(state.now()), std::nullopt);
}

TEST_F(SessionStateTest, LeaseDropsALapsedIdTokenAndAMovedGeneration) {
  install(600s, 30s);
  const Generation g = state.generation();
  auto lease = state.lease(g);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->id_token.reveal(), "id-token-text");
  // At 31 s the 30 s ID token has lapsed while the 600 s session token has not, so the lease still
  // succeeds but carries an empty ID token.
  clock->advance(31s);
  lease = state.lease(g);
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->id_token.empty());
  // The session itself is still live; the differing generation alone is enough to refuse.
  EXPECT_EQ(state.lease(g + 1).error(), TokenCellError::Stale);
}

TEST_F(SessionStateTest, ClearSaturatesAndKeepsCounters) {
  // At the maximum, clearing leaves the generation where it is. Wrapping to a low value would let
  // a generation captured long ago match again.
  state.generation_value = kMaxGeneration;
  state.last_selection_id = 7;
  install(600s);
  state.clear();
  EXPECT_EQ(state.generation(), kMaxGeneration);
  EXPECT_TRUE(state.live.token.empty());
  // Keeping the last selection id means a later listing cannot reuse the id of an earlier one.
  EXPECT_EQ(state.last_selection_id, 7u);
  EXPECT_EQ(state.sso_flow, sso_flow::kNone);
}

TEST_F(SessionStateTest, PublishAndValidateSelection) {
  const Generation g = state.generation();
  const std::filesystem::path store = "/var/store";
  // The flags belong to the rows by position, so acct-1 is enrolled and acct-2 is not.
  auto first = state.publish(g, store, {{"acct-1", "one"}, {"acct-2", "two"}}, {true, false}, "d");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->selection_id, 1u);
  EXPECT_EQ(first->tenants[0].enrolled, true);
  EXPECT_EQ(state.validate_selection(store, 1, "acct-2").value(), "two");

  // Every refused listing must leave the earlier one in force: the id stays at 1 and acct-1 still
  // validates against it. A wrong number of flags is reported as stale, unlike the malformed rows.
  struct Bad {
    const char* label;
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<bool> flags;
    TenantListError error;
  } bad[] = {
      {"empty account", {{"", "x"}}, {false}, TenantListError::RetriableListFailure},
      {"1025 bytes", {{std::string(1025, 'a'), "x"}}, {false}, TenantListError::RetriableListFailure},
      {"repeated", {{"a", "x"}, {"a", "y"}}, {false, false}, TenantListError::RetriableListFailure},
      {"flag count", {{"a", "x"}}, {}, TenantListError::StaleTenantSelection},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(state.publish(g, store, b.rows, b.flags, std::nullopt).error(), b.error) << b.label;
    EXPECT_EQ(state.last_selection_id, 1u) << b.label;
    EXPECT_TRUE(state.validate_selection(store, 1, "acct-1")) << b.label;
  }
  // An account of 1024 bytes is the longest accepted, and an empty name is allowed. This listing
  // takes id 2 and replaces the first, which the stale checks below rely on.
  EXPECT_TRUE(state.publish(g, store, {{std::string(1024, 'a'), ""}}, {false}, std::nullopt));
  EXPECT_EQ(state.publish(g + 1, store, {{"a", "x"}}, {false}, {}).error(),
            TenantListError::StaleTenantSelection);

  // Stale proofs: an older listing, another store, an account not listed.
  EXPECT_EQ(state.validate_selection(store, 1, "acct-1").error(), TenantListError::StaleTenantSelection);
  EXPECT_EQ(state.validate_selection("/other", 2, std::string(1024, 'a')).error(),
            TenantListError::StaleTenantSelection);
  // Store and id are both current here, so only the unlisted account can cause the refusal.
  EXPECT_EQ(state.validate_selection(store, 2, "missing").error(), TenantListError::StaleTenantSelection);

  // An empty listing is an error, but unlike the refusals above it also drops the current
  // selection.
  EXPECT_EQ(state.publish(g, store, {}, {}, std::nullopt).error(), TenantListError::NoTenantMemberships);
  EXPECT_FALSE(state.selection);
  // With the counter at its maximum no new id can be given, so publishing fails instead of
  // wrapping round to ids already used.
  state.last_selection_id = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(state.publish(g, store, {{"a", "x"}}, {false}, {}).error(),
            TenantListError::SelectionIdExhausted);
}

TEST_F(SessionStateTest, HoldLifecycle) {
  hold(5, 120s, StepUpOrigin::Kind::Transition);
  state.hold->origin.target = "acct-9";
  EXPECT_EQ(state.current_hold_mut(4), nullptr);
  EXPECT_TRUE(state.hold);  // a wrong id keeps it
  auto view = state.step_up_status(state.now());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->id, 5u);
  EXPECT_EQ(view->remaining_seconds, 120u);
  EXPECT_EQ(view->origin.target, "acct-9");
  EXPECT_FALSE(view->throttled);
  EXPECT_TRUE(state.mark_step_up_proved(5));
  EXPECT_FALSE(state.register_hold_context(5));  // a transition hold
  auto lease = state.step_up_lease(state.now());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->second, 5u);
  // Taking the hold as the wrong kind fails and leaves it in place, which is why the transition
  // take below still succeeds.
  EXPECT_FALSE(state.take_register_hold(5));
  const Generation before = state.generation();
  auto held = state.take_transition_hold(5);
  ASSERT_TRUE(held);
  EXPECT_FALSE(state.hold);
  // The held cell is moved into the live one, and the generation goes up by exactly one over the
  // whole take and install, so leases on the old generation become stale.
  const Generation after = state.install_reinstated(std::move(*held));
  EXPECT_EQ(after, before + 1);
  EXPECT_TRUE(state.reinstated);
  EXPECT_EQ(state.live.token.reveal(), "held-token");

  // A lapsed hold goes with the first look at it.
  hold(6, 10s, StepUpOrigin::Kind::Register);
  // The clock lands exactly on the hold's deadline, so it counts as lapsed: the call returns false
  // although the id matches, and the hold is gone.
  clock->advance(10s);
  EXPECT_FALSE(state.drop_step_up_if_current(6));
  EXPECT_FALSE(state.hold);
  hold(7, 10s, StepUpOrigin::Kind::Register);
  EXPECT_FALSE(state.drop_step_up_if_current(8));
  EXPECT_TRUE(state.drop_step_up_if_current(7));

  // A hold whose ID token lapsed gives no lease, but stays.
  hold(9, 100s, StepUpOrigin::Kind::Register);
  // Only the ID token's monotonic deadline is shortened. After 2 s it has passed, while the hold
  // itself has 98 s left.
  state.hold->held.id_token_monotonic_deadline = state.now().mono + 1s;
  clock->advance(2s);
  EXPECT_FALSE(state.step_up_lease(state.now()));
  EXPECT_TRUE(state.hold);
  // clear alone keeps a live hold.
  state.clear();
  EXPECT_TRUE(state.hold);
}

TEST(SessionFunctionsTest, ClearingProceedsOverPoisonedLocks) {
  auto clock = std::make_shared<async::ManualClock>();
  SessionCell session("tenant session state", clock);
  ResumeCell resume("resume");
  {
    // The inner scope releases the guard before the clearing function takes the same slot.
    auto guard = resume.lock();
    *guard = SsoResumeMaterial{};
  }
  try {
    // The exception leaves the block while the guard is held, and unwinding releases it with the
    // lock marked as poisoned.
    auto guard = session.lock();
    guard->live.token.assign("t");
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  // An ordinary generation check refuses a poisoned session with an error, whereas the clearing
  // below goes through.
  EXPECT_EQ(ensure_auth_generation(session, 0).error().message(),
            "authentication session state is unavailable");
  clear_sso_session_and_step_up_state(resume, session);
  // Resume slot before session, as the product takes them.
  EXPECT_FALSE(*resume.lock());
  auto guard = session.lock_ignoring_poison();
  EXPECT_TRUE(guard->live.token.empty());
  // The clear also advanced the generation, so work begun under generation 0 no longer matches.
  EXPECT_EQ(guard->generation_value, 1u);
}

TEST(TextFormTest, NoTokenInAnyTextForm) {
  auto clock = std::make_shared<async::ManualClock>();
  SsoTokenCell cell;
  cell.token.assign("SECRET-TOKEN");
  cell.id_token.assign("SECRET-ID");
  SsoResumeMaterial material;
  material.refresh_token.assign("SECRET-REFRESH");
  StepUpHold hold;
  hold.held.token.assign("SECRET-HELD");
  // Every secret shares one prefix, so a single search finds any of them, even if the text were
  // cut short after it.
  for (const std::string& text : {cell.debug(), material.debug(), hold.debug()}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  // The search is case-sensitive, so it uses the lower-case word from the store path, which must
  // stay out of the text as well.
  const SelectionEpoch epoch{"/secret/path", "digest", 3, {}};
  EXPECT_EQ(epoch.debug().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace orvane::auth
