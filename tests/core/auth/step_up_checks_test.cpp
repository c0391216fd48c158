// The step-up's local parts: what the user typed, the classification of a refused exchange into
// each operation's outcome with what becomes of the hold, the hold's lifetime and throttle on a
// manual clock, and the text forms.
#include <pthread.h>

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "core/auth/register_flow.h"
#include "core/auth/step_up.h"
#include "core/base/totp_setup.h"
#include "lib/async/manual_clock.h"
#include "tests/support/mgmt/fake_management.h"

namespace orvane::step_up {
namespace {

using namespace std::chrono_literals;
using auth::SessionCell;
using auth::StepUpOrigin;
using M = SecondFactorMethod;

// Flattens the result of checked_code to an optional, so a table row can compare it with ==. A
// refusal becomes nullopt and its error is dropped, so these rows test whether a code is refused
// and not why.
std::optional<std::string> code_of(M method, std::string text) {
  auto checked = checked_code(method, secret::String(text));
  if (!checked) return std::nullopt;
  return std::string(checked->reveal());
}

TEST(StepUpChecks, CodesAreTrimmedAndCheckedByMethod) {
  // Whitespace that takes two or three bytes in UTF-8: a trim that looked at single bytes for
  // ASCII space would leave these in and refuse the code.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", nel = "\xC2\x85";
  struct Case {
    M method;
    std::string text;
    // The text expected after the check, or nullopt for a refusal. TOTP loses whitespace inside
    // the code as well as around it and must then be six ASCII digits. An e-mailed code loses only
    // the ends, so "  abc 123  " becomes "abc 123", and 64 characters pass where 65 do not. A key
    // answer is passed on byte for byte, outer spaces included. Literals such as "\xFF" "123" are
    // split because a hex escape would otherwise swallow the digits after it.
    std::optional<std::string> sent;
  } cases[] = {
      {M::Totp, "123 456", "123456"},
      {M::Totp, " 123456\n", "123456"},
      {M::Totp, nbsp + "12" + ideographic + "34 56" + nel, "123456"},
      {M::Totp, "12345", std::nullopt},
      {M::Totp, "1234567", std::nullopt},
      {M::Totp, "12a456", std::nullopt},
      {M::Totp, "", std::nullopt},
      {M::Totp, "   ", std::nullopt},
      {M::Totp, "\xD9\xA1" "23456", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
      {M::OtpEmail, "  abc 123  ", "abc 123"},
      {M::OtpEmail, "abc\t123", std::nullopt},
      {M::OtpEmail, "abc\xC2\x90" "1", std::nullopt},  // C1 control
      {M::OtpEmail, std::string(64, '7'), std::string(64, '7')},
      {M::OtpEmail, std::string(65, '7'), std::nullopt},
      {M::OtpEmail, "\xFF" "123", std::nullopt},
      {M::SecurityKey, R"(  {"id":"a"} )", R"(  {"id":"a"} )"},
      {M::SecurityKey, R"(["a"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(c.method, c.text), c.sent) << variant_name(c.method) << " " << c.text;
  }
}

TEST(StepUpChecks, KeyAnswersAreOneJsonObjectWithinTheCap) {
  std::string padded = R"({"a":")";
  // The opening text is 6 bytes and the closing quote and brace are 2, so the filler is the cap
  // less 8. With a cap of 100 that would be 92 bytes: 6 + 92 + 2 = 100.
  padded += std::string(kMaxKeyAnswerBytes - padded.size() - 2, 'x') + "\"}";
  // The first two rows rest on this: the exact cap passes, and one more space fails on size alone,
  // since trailing space is otherwise allowed.
  ASSERT_EQ(padded.size(), kMaxKeyAnswerBytes);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {padded, true},
      {padded + " ", false},
      {R"({"a":1e400,"b":"\ud800","c":[true,false,null,-0.5E+3,{}],"d":{"e":[]}})", true},
      {" \t{\"a\":1}\r\n", true},
      {"\xC2\xA0{\"a\":1}", false},  // Unicode space before the brace, but not JSON space
      {"[1]", false},
      {R"({"a":1)", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":"\x"})", false},
      {"{\"a\":\"\x01\"}", false},
      {R"({"a":1,})", false},
      {R"({a:1})", false},
      {R"({"a" 1})", false},
      {R"({"a":tru})", false},
      {"{\"a\":\"\xFF\"}", false},
      {"", false},
  };
  // The text is cut to 60 bytes so that a failure on a padded row does not print the whole answer.
  for (const auto& c : cases) EXPECT_EQ(is_key_answer(c.text), c.ok) << c.text.substr(0, 60);
}

// Deep nesting on a 64 KiB stack: the check must not recurse.
TEST(StepUpChecks, AnyDepthFitsASmallStack) {
  // Carries the results out of the thread, so the expectations are made on the test's own thread
  // after the join.
  struct Job {
    bool deep_ok = false;
    bool open_refused = false;
  } job;
  // Captures nothing, because only such a lambda converts to the plain function pointer
  // pthread_create takes; the job therefore comes in through the argument.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    // 32,000 nested arrays in one object, 64,006 bytes in all. On a 65,536-byte stack that leaves
    // about two bytes a level, so one call frame per level would overflow. The text itself lives
    // on the heap and takes no room from the stack.
    const std::string deep = "{\"a\":" + std::string(32'000, '[') + std::string(32'000, ']') + "}";
    j->deep_ok = is_key_answer(deep);
    // None of the 65,000 brackets is closed, so the answer must be a refusal, and it must be
    // returned rather than end in a crash.
    j->open_refused = !is_key_answer("{\"a\":" + std::string(65'000, '['));
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size counts only if it is set before the thread is created. The call returns an error if
  // the platform's minimum is larger, and the test then stops instead of running on another stack
  // size.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The thread writes into a local of this function, so the join must come before the reads below
  // and before the function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.deep_ok);
  EXPECT_TRUE(job.open_refused);
}

TEST(StepUpChecks, ConfirmationsAreCheckedBeforeAnythingIsSent) {
  using R = Confirmation::Refusal;
  // Builds a security key confirmation from the three parts the rows vary; the transport list
  // stays the same.
  const auto key = [](std::string id, std::string credential, std::optional<std::string> name) {
    return SecondFactorConfirmation{
        SecondFactorConfirmation::SecurityKey{std::move(id), std::move(credential), std::move(name), {"usb"}}};
  };
  const std::string answer = R"({"id":"k","response":{}})";
  // A row without a refusal must pass. The key name limit of 64 is measured without the outer
  // spaces: two spaces, 64 letters and two spaces pass, while 65 letters fail. The registration id
  // must hold 1 to 1024 bytes, and the credential must be a JSON object, as for any key answer.
  struct Case {
    SecondFactorConfirmation confirmation;
    std::optional<R> refusal;
  } cases[] = {
      {{SecondFactorConfirmation::Totp{"123 456"}}, std::nullopt},
      {{SecondFactorConfirmation::Totp{"12345"}}, R::CodeInvalid},
      {key("reg", answer, std::nullopt), std::nullopt},
      {key("reg", answer, "  " + std::string(64, 'n') + "  "), std::nullopt},
      {key("reg", answer, std::string(65, 'n')), R::KeyNameTooLong},
      {key("", answer, std::nullopt), R::KeyRejected},
      {key(std::string(1025, 'r'), answer, std::nullopt), R::KeyRejected},
      {key(std::string(1024, 'r'), answer, std::nullopt), std::nullopt},
      {key("reg", "[1]", std::nullopt), R::KeyRejected},
  };
  for (auto& c : cases) {
    auto checked = Confirmation::checked(c.confirmation);
    if (c.refusal) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      ASSERT_TRUE(checked);
    }
  }
  // The spaces are left out when the name is measured but stay in what is stored. The TOTP code
  // below is the opposite case: its stored form is the cleaned one.
  auto spaced = Confirmation::checked(key("reg", answer, "  my key "));
  ASSERT_TRUE(spaced && spaced->registration);
  EXPECT_EQ(spaced->registration->key_name.reveal(), "  my key ");  // sent untrimmed
  auto digits = Confirmation::checked({SecondFactorConfirmation::Totp{"123 456"}});
  EXPECT_EQ(digits->totp_code->reveal(), "123456");
}

TEST(StepUpChecks, MethodNumbersMapInOrder) {
  using W = login::SecondFactorMethod;
  // The order given is the order returned, not the order of the enum; an unspecified method is
  // left out rather than mapped to something.
  EXPECT_EQ(methods({W::OtpEmail, W::Totp, W::SecurityKey}),
            (std::vector<M>{M::OtpEmail, M::Totp, M::SecurityKey}));
  EXPECT_EQ(methods({W::Unspecified, W::Totp}), std::vector<M>{M::Totp});
  // Rounding goes up so that a caller who waits the number of seconds shown never comes back too
  // early: 2.1 s cut down to 2 would still be inside the wait.
  EXPECT_EQ(seconds_rounded_up(2100ms), 3u);
  EXPECT_EQ(seconds_rounded_up(30s), 30u);
  EXPECT_EQ(seconds_rounded_up(200ms), 1u);
  // 200 years of 365 days are 6,307,200,000 s, more than 32 bits can hold, so the result stops at
  // the largest value instead of wrapping to a small one.
  EXPECT_EQ(seconds_rounded_up(std::chrono::hours(24 * 365 * 200)), 4294967295u);
}

// ---- the hold on a manual clock ----

class Hold : public ::testing::Test {
 protected:
  // Must stay declared before the session, whose initializer uses it. Sharing one clock lets a
  // test move the session's deadlines by advancing this one.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<SessionCell> session =
      std::make_shared<SessionCell>("tenant session state", clock);
  auth::ResumeCell resume{"resume material"};

  // A live browser sign-in refused for a second factor; the hold's id, or none.
  std::optional<std::uint64_t> refuse(std::chrono::seconds token_left, std::chrono::seconds id_left,
                                      StepUpOrigin::Kind kind = StepUpOrigin::Kind::Transition) {
    // Declared outside the block because the refusal below needs it after the lock has been
    // released.
    auth::Generation g;
    {
      // The guard ends with this block, so the lock is free again before the session cell itself
      // is handed to the calls below.
      auto guard = session->lock();
      auto& state = *guard;
      // One reading serves all four deadlines, so the wall and monotonic ones describe the same
      // moment.
      const auto now = state.now();
      // Tests call this helper several times on one session; clearing first keeps tokens and
      // deadlines of an earlier round out of the new one.
      state.live.clear();
      state.live.token.assign("eyJ.held-token.sig");
      state.live.id_token.assign("eyJ.held-id-token.sig");
      state.live.wall_deadline = now.wall + token_left;
      state.live.monotonic_deadline = now.mono + token_left;
      state.live.id_token_wall_deadline = now.wall + id_left;
      state.live.id_token_monotonic_deadline = now.mono + id_left;
      state.sso_flow = auth::sso_flow::kPkce;
      state.id_token_sid_present = true;
      // Read under the same lock as the writes above, so it belongs to exactly the sign-in just
      // stored.
      g = state.generation();
    }
    auth::StepUpKindHint hint;
    hint.kind = kind;
    // The hold is made by the code that handles a real refusal, not written into the state by
    // hand, so its lifetime is worked out there from the deadlines above.
    auth::tenant_register_mfa_refusal(*session, resume, g, {true, true, auth::sso_flow::kPkce}, hint);
    // Without an id this reads whichever hold is present; a caller that passes an id gets a view
    // of that hold only.
    auto view = hold_view(*session, std::nullopt);
    if (!view) return std::nullopt;
    return view->id;
  }
};

TEST_F(Hold, LifetimeIsTheShortestOfNineHundredSecondsAndTheTokens) {
  // The smallest of 900 s, 7200 s and 40 s is 40 s, so the ID token sets the limit here.
  ASSERT_TRUE(refuse(2h, 40s));
  EXPECT_EQ(hold_view(*session, std::nullopt)->remaining_seconds, 40u);
  clock->advance(39s);
  EXPECT_TRUE(hold_view(*session, std::nullopt));
  // This lands exactly on the deadline: a hold with 0 s left is already over.
  clock->advance(1s);
  EXPECT_FALSE(hold_view(*session, std::nullopt));
  EXPECT_FALSE(session->lock()->hold);  // dropped by the read

  ASSERT_TRUE(refuse(2h, 2h));
  EXPECT_EQ(hold_view(*session, std::nullopt)->remaining_seconds, 900u);
  // Setting the wall clock back does not extend it: the monotonic deadline still ends it.
  clock->set_wall(clock->wall_now() - 1h);
  // By the wall clock, now an hour back, 900 + 3600 - 899 = 3601 s would be left; by the monotonic
  // clock it is 1 s, and the smaller one counts.
  clock->advance(899s);
  EXPECT_EQ(hold_view(*session, std::nullopt)->remaining_seconds, 1u);
  clock->advance(1s);
  EXPECT_FALSE(hold_view(*session, std::nullopt));
}

TEST_F(Hold, ThrottleArmsTheTimerOrDropsTheHoldAtTheBoundary) {
  auto id = refuse(2h, 2h);
  ASSERT_TRUE(id);
  // The hold keeps the exact wait of 2.1 s, while the rejection reports it in whole seconds,
  // rounded up to 3.
  EXPECT_EQ(throttle(*session, *id, 2100ms), StepUpRejection::throttled(3));
  auto view = hold_view(*session, *id);
  ASSERT_TRUE(view && view->throttled);
  EXPECT_EQ(seconds_rounded_up(*view->throttled), 3u);
  // Advancing by the exact wait and not by the 3 s reported shows that the timer ends at 2.1 s.
  clock->advance(2100ms);
  EXPECT_FALSE(hold_view(*session, *id)->throttled);
  // Without a wait the hold is untouched.
  EXPECT_EQ(throttle(*session, *id, std::nullopt), StepUpRejection::throttled(std::nullopt));
  EXPECT_FALSE(hold_view(*session, *id)->throttled);
  // Another hold's identity: nothing happens.
  EXPECT_EQ(throttle(*session, *id + 1, 1s),
            StepUpRejection::sign_in_again(SignInAgainReason::NotPending));

  // 30.5 s with 31 s left arms the timer; with exactly 30 s left the hold goes.
  id = refuse(2h, 31s);
  // The exact wait is compared with the time left, not the rounded one: 30.5 is less than 31, so
  // the hold stays. The reported 31 would equal what is left and, by the rule tested at the end,
  // drop it.
  EXPECT_EQ(throttle(*session, *id, 30500ms), StepUpRejection::throttled(31));
  EXPECT_TRUE(hold_view(*session, *id)->throttled);
  id = refuse(2h, 30s);
  // The rejection reads the same as with 31 s left, because a retry after 30.5 s would find the
  // hold expired. The caller learns that it is gone from the next look at the hold.
  EXPECT_EQ(throttle(*session, *id, 30500ms), StepUpRejection::throttled(31));
  EXPECT_FALSE(hold_view(*session, std::nullopt));
  // A wait equal to what is left drops it too.
  id = refuse(2h, 10s);
  EXPECT_EQ(throttle(*session, *id, 10s), StepUpRejection::throttled(10));
  EXPECT_FALSE(hold_view(*session, std::nullopt));
}

TEST_F(Hold, APoisonedLockEndsTheStepUpStateInsteadOfFailing) {
  ASSERT_TRUE(refuse(2h, 2h));
  try {
    auto guard = session->lock();
    // The guard is destroyed while the exception unwinds the stack, which is what poisons the
    // lock; leaving the block normally would not.
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(hold_view(*session, std::nullopt));
  // Looks at the state whether or not the lock is poisoned, to show that the hold itself is gone
  // and not merely hidden from the view above.
  EXPECT_FALSE(session->lock_ignoring_poison()->hold);
}

// ---- reason × call: the outcome and the hold ----

struct Reason {
  const char* label;
  grpc::Status status;
};

// Makes a refusal that carries a machine-readable reason beside its status code. The rows vary the
// two separately, since a reason counts only under the code it is paired with.
Reason refusal(const char* label, grpc::StatusCode code, const char* reason) {
  return {label, mgmt_test::refusal(code, "refused", reason, "control.orvane.net")};
}

// Each call's outcome under one error, in the order Prove, SendCode, List, Start, Confirm,
// SendVerificationEmail, Challenge; "kept" or "dropped" for the hold.
struct Row {
  Reason reason;
  // Entry i here and in the array below belongs to entry i of kCalls.
  std::array<const char*, 7> outcomes;
  std::array<bool, 7> kept;
};

// The order has to match the columns of the table. The compiler would not notice a swap, because
// the cells are plain strings and flags whichever call they stand for.
constexpr std::array<Call, 7> kCalls{Call::Prove,   Call::SendCode, Call::List,
                                     Call::Start,   Call::Confirm,  Call::SendVerificationEmail,
                                     Call::Challenge};

// Each call has an outcome type of its own, so one rejection is converted to the type that fits
// the call and then to text, which gives the table a single form to compare. Leaving out a default
// lets the compiler warn when a new call has no case.
std::string outcome_text(Call call, const StepUpRejection& r) {
  switch (call) {
    case Call::Prove:
      return debug(to_outcome<SecondFactorOutcome>(r));
    case Call::SendCode:
      return debug(to_outcome<SecondFactorCodeOutcome>(r));
    case Call::List:
      return debug(to_outcome<SecondFactorListOutcome>(r));
    case Call::Start:
      return debug(to_outcome<SecondFactorEnrolmentOutcome>(r));
    case Call::Confirm:
      return debug(to_outcome<SecondFactorConfirmOutcome>(r));
    case Call::SendVerificationEmail:
      return debug(to_outcome<VerificationEmailOutcome>(r));
    case Call::Challenge:
      return debug(to_outcome<SecurityKeyChallengeOutcome>(r));
  }
  // Not reached for the listed calls; it gives the function a value to return after the switch.
  return {};
}

TEST_F(Hold, EveryReasonUnderEveryCall) {
  using G = grpc::StatusCode;
  const char* SF = "SignInAgain { reason: ServerFault }";
  const char* Thr = "Throttled { retry_after_seconds: None }";
  // Empty braces set every flag to false, which here means that no call keeps the hold.
  const std::array<bool, 7> all_dropped{};
  const std::array<bool, 7> all_kept{true, true, true, true, true, true, true};
  // In every row a SignInAgain outcome goes with a dropped hold and every other outcome with a
  // kept one. A reason that does not fit the call is treated as a server fault: a wrong code is
  // CodeInvalid and keeps the hold under Prove, but under SendCode, which submits no code, it ends
  // the hold. The same reason can also read differently by call, as a rejected key is CodeInvalid
  // under Prove and KeyRejected under Confirm.
  const Row rows[] = {
      {refusal("code invalid", G::INVALID_ARGUMENT, "SECOND_FACTOR_CODE_INVALID"),
       {"CodeInvalid", SF, SF, SF, "CodeInvalid", SF, SF},
       {true, false, false, false, true, false, false}},
      {refusal("key rejected", G::INVALID_ARGUMENT, "SECOND_FACTOR_KEY_REJECTED"),
       {"CodeInvalid", SF, SF, SF, "KeyRejected", SF, SF},
       {true, false, false, false, true, false, false}},
      {refusal("throttled", G::RESOURCE_EXHAUSTED, "SECOND_FACTOR_THROTTLED"),
       {Thr, Thr, SF, SF, Thr, Thr, Thr},
       {true, true, false, false, true, true, true}},
      {refusal("session invalid", G::UNAUTHENTICATED, "SECOND_FACTOR_SESSION_INVALID"),
       {"SignInAgain { reason: SessionInvalid }", "SignInAgain { reason: SessionInvalid }",
        "SignInAgain { reason: SessionInvalid }", "SignInAgain { reason: SessionInvalid }",
        "SignInAgain { reason: SessionInvalid }", "SignInAgain { reason: SessionInvalid }",
        "SignInAgain { reason: SessionInvalid }"},
       all_dropped},
      {refusal("method unavailable", G::FAILED_PRECONDITION, "SECOND_FACTOR_METHOD_UNAVAILABLE"),
       {"MethodUnavailable", "MethodUnavailable", SF, "MethodUnavailable", "MethodUnavailable", SF,
        "MethodUnavailable"},
       {true, true, false, true, true, false, true}},
      {refusal("already set up", G::FAILED_PRECONDITION, "SECOND_FACTOR_ALREADY_SET_UP"),
       {SF, SF, SF, "AlreadySetUp", SF, SF, SF},
       {false, false, false, true, false, false, false}},
      {refusal("e-mail not verified", G::FAILED_PRECONDITION, "SECOND_FACTOR_EMAIL_NOT_VERIFIED"),
       {SF, SF, SF, "EmailNotVerified", SF, SF, SF},
       {false, false, false, true, false, false, false}},
      {refusal("limit reached", G::FAILED_PRECONDITION, "SECOND_FACTOR_LIMIT_REACHED"),
       {SF, SF, SF, "LimitReached", SF, SF, SF},
       {false, false, false, true, false, false, false}},
      {refusal("e-mail already verified", G::ALREADY_EXISTS, "SECOND_FACTOR_EMAIL_ALREADY_VERIFIED"),
       {SF, SF, SF, SF, SF, "EmailAlreadyVerified", SF},
       {false, false, false, false, false, true, false}},
      {{"unavailable", grpc::Status(G::UNAVAILABLE, "down")},
       {"Unavailable", "Unavailable", "Unavailable", "Unavailable", "Unavailable", "Unavailable",
        "Unavailable"},
       all_kept},
      {{"deadline", grpc::Status(G::DEADLINE_EXCEEDED, "slow")},
       {"Unavailable", "Unavailable", "Unavailable", "Unavailable", "Unavailable", "Unavailable",
        "Unavailable"},
       all_kept},
      {{"unimplemented", grpc::Status(G::UNIMPLEMENTED, "no")},
       {"SignInAgain { reason: Unsupported }", "SignInAgain { reason: Unsupported }", "Unsupported",
        "Unsupported", "Unsupported", "Unsupported", "Unsupported"},
       {false, false, true, true, true, true, true}},
      {{"internal", grpc::Status(G::INTERNAL, "boom")}, {SF, SF, SF, SF, SF, SF, SF}, all_dropped},
      // A reason under a code it is not paired with counts as no reason.
      {refusal("session invalid under InvalidArgument", G::INVALID_ARGUMENT,
               "SECOND_FACTOR_SESSION_INVALID"),
       {SF, SF, SF, SF, SF, SF, SF},
       all_dropped},
      {refusal("throttled under Unavailable", G::UNAVAILABLE, "SECOND_FACTOR_THROTTLED"),
       {"Unavailable", "Unavailable", "Unavailable", "Unavailable", "Unavailable", "Unavailable",
        "Unavailable"},
       all_kept},
  };
  for (const auto& row : rows) {
    // The cast relies on both enums using the same gRPC code numbers. The details must be copied
    // too, since they carry the reason; without them the row would be judged by its code alone.
    const rpc::Status status{static_cast<rpc::StatusCode>(row.reason.status.error_code()),
                             row.reason.status.error_message(), row.reason.status.error_details(),
                             {}};
    const auto error = ClientError::from_status(status);
    for (std::size_t i = 0; i < kCalls.size(); ++i) {
      // Each cell gets a hold of its own, because the call before it may have dropped the last
      // one.
      auto id = refuse(2h, 2h);
      ASSERT_TRUE(id);
      const auto rejection = reject(*session, *id, error, kCalls[i]);
      EXPECT_EQ(outcome_text(kCalls[i], rejection), row.outcomes[i])
          << row.reason.label << " / " << name(kCalls[i]);
      // Asked by id, so that only the hold this cell began with counts as kept.
      EXPECT_EQ(hold_view(*session, *id).has_value(), row.kept[i])
          << row.reason.label << " / " << name(kCalls[i]);
    }
  }
  // Transport failures and time-outs are management being unreachable.
  for (const auto& error : {ClientError::timeout(mgmt_client::RpcOperation::ProveSecondFactor, 20s),
                            ClientError::plain(ClientError::Kind::InvalidSecondFactorResponse),
                            ClientError::plain(ClientError::Kind::RequestBuild)}) {
    auto id = refuse(2h, 2h);
    const auto r = reject(*session, *id, error, Call::List);
    // Of the three errors only the time-out says nothing about the server's answer, so it alone
    // keeps the hold; an invalid response and a request that could not be built both end it as a
    // server fault.
    const bool timeout = error.kind() == ClientError::Kind::Timeout;
    EXPECT_EQ(outcome_text(Call::List, r), timeout ? "Unavailable" : SF) << error.redacted();
    EXPECT_EQ(hold_view(*session, *id).has_value(), timeout);
  }
  // A refusal after the hold went reads as no hold, and touches no other hold.
  auto id = refuse(2h, 2h);
  // Borrows the details of the first row, so that row has to stay the invalid code one. Against a
  // live hold this status would give CodeInvalid under Prove.
  const rpc::Status code_invalid{rpc::StatusCode::InvalidArgument, "x",
                                 rows[0].reason.status.error_details(), {}};
  // The id is checked before the reason has any effect: an id that is not the current one gives
  // NotPending, whatever the server said.
  EXPECT_EQ(outcome_text(Call::Prove, reject(*session, *id + 7, ClientError::from_status(code_invalid),
                                              Call::Prove)),
            "SignInAgain { reason: NotPending }");
  EXPECT_TRUE(hold_view(*session, *id));
}

TEST(StepUpText, FormsShowNoSecrets) {
  const std::string secret_text = "JBFHX9CSUMMI2IFV";
  const std::string email = "someone@example.test";
  EXPECT_EQ(debug(SecondFactorConfirmation{SecondFactorConfirmation::Totp{"123456"}}),
            R"(Totp { code: "[redacted]" })");
  // The name is reduced to whether there is one and the transports to their number, here 2. The
  // registration id does not appear at all.
  EXPECT_EQ(debug(SecondFactorConfirmation{SecondFactorConfirmation::SecurityKey{
                "reg", R"({"secret":"x"})", "my key", {"usb", "nfc"}}}),
            R"(SecurityKey { credential_json: "[redacted]", name_present: true, transports: 2 })");
  EXPECT_EQ(debug(PendingSecondFactor{SecondFactorOrigin::TenantTransition, "acct-secret", 12, true}),
            "PendingSecondFactor { origin: TenantTransition, account_id_present: true, "
            "remaining_seconds: 12, proved: true }");
  EXPECT_EQ(debug(VerificationEmailOutcome{VerificationEmailOutcome::Sent{email}}),
            "Sent { email_present: true }");
  // The secret goes in twice, inside the URI and on its own, so the fixed text must stand for
  // both.
  auto setup = make_object<TotpSetup>("otpauth://totp/x?secret=" + secret_text, secret_text);
  EXPECT_EQ(debug(SecondFactorEnrolmentOutcome{SecondFactorEnrolmentOutcome::Totp{setup}}),
            "Totp { setup: TotpSetup([redacted]) }");
  EXPECT_EQ(setup->debug_text(), "TotpSetup([redacted])");
  // The options are shown by size only, 2 bytes for "{}", while the relying party id is printed as
  // it is.
  EXPECT_EQ(debug(SecurityKeyChallengeOutcome{SecurityKeyChallengeOutcome::Challenged{"{}", "rp"}}),
            R"(Challenged { request_options_bytes: 2, relying_party_id: "rp" })");
  EXPECT_EQ(debug(SecondFactorOutcome{SecondFactorOutcome::Registered{auth::RegisterOutcome::OrdinaryLogin}}),
            "Registered { outcome: OrdinaryLogin }");
}

}  // namespace
}  // namespace orvane::step_up
