// The step-up operations against the fake management service (gRPC, TLS, real sealing). Holds
// are made as a refused browser sign-in makes them; the 5 s and 20 s limits run on the manual
// clock. Every log line of a test is captured and searched for the secrets it planted.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <sstream>

#include "core/auth/step_up.h"
#include "core/base/totp_setup.h"
#include "lib/log/log.h"
#include "tests/core/auth/auth_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/mgmt/totp.h"

namespace orvane::auth::test {
namespace {

using step_up::debug;
using C = OrvaneError::Case;
namespace su = orvane::step_up;

// A handler that waits for the test's word before it answers.
class AnswerGate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // The predicate covers an open() that came before the wait as well as spurious wake-ups. After
    // 60 s the handler goes on anyway, so a test that failed before open() cannot leave it blocked
    // for good.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  // Returns false if no handler arrived within 30 s. Tests assert on it, because a cancel or clock
  // step made before the handler was reached would exercise an earlier stage of the call.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Both are written into the held session and then expected in the requests the server gets. They
// are also planted secrets, so they may travel but must not be logged.
const std::string kHeldToken = token_text("held-access-planted");
const std::string kHeldIdToken = token_text("held-id-planted");

// Each test gets a client whose log output goes to a string. A test usually calls hold(), runs one
// or more operations against scripted handlers, then checks the outcome text, the hold and live().
// TearDown searches the whole log, so a secret may be added to planted_secrets at any point of the
// test body.
class StepUpOps : public FacadeFixture {
 protected:
  void SetUp() override {
    spdlog::default_logger();
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    logging::Options options;
    // With stdout and syslog off, the extra sink is the one these options name, and its stream is
    // what TearDown searches.
    options.to_stdout = false;
    options.to_syslog = false;
    options.extra_sinks = {sink};
    logging::init(options);
    write_config();
    client = make_client();
  }
  void TearDown() override {
    // Logging is set up afresh without the test's sink before the text is read, so the search
    // works on a finished log.
    logging::init({});
    const std::string logs = captured.str();
    for (const auto& planted : planted_secrets) {
      EXPECT_EQ(logs.find(planted), std::string::npos) << "a log line shows a planted secret";
    }
  }

  // A browser sign-in refused for a second factor, held for `kind`; its identity.
  std::uint64_t hold(StepUpOrigin::Kind kind = StepUpOrigin::Kind::Transition,
                     StorePtr store = nullptr) {
    Generation g;
    {
      // The guard lives only for this block. The refusal below is given the session itself, so
      // just the generation is carried out of the locked part.
      auto guard = client->session()->lock();
      auto& state = *guard;
      const auto now = state.now();
      state.live.clear();
      state.live.token.assign(kHeldToken);
      state.live.id_token.assign(kHeldIdToken);
      // Both tokens get a wall and a monotonic deadline two hours ahead. The tests move the clock
      // by 21 s at most, so expiry never mixes with the limits being tested.
      state.live.wall_deadline = now.wall + std::chrono::hours(2);
      state.live.monotonic_deadline = now.mono + std::chrono::hours(2);
      state.live.id_token_wall_deadline = now.wall + std::chrono::hours(2);
      state.live.id_token_monotonic_deadline = now.mono + std::chrono::hours(2);
      state.sso_flow = sso_flow::kPkce;
      state.id_token_sid_present = true;
      state.reinstated = false;  // a fresh sign-in, not one that proved a factor
      g = state.generation();
    }
    StepUpKindHint hint;
    hint.kind = kind;
    hint.store = std::move(store);
    hint.system_info = std::make_shared<ForeignSystemInfo>(types::SystemInfo{});
    SsoResumeMaterial material;
    material.refresh_token.assign("refresh-planted");
    hint.material = std::move(material);
    // The generation read under the lock ties the refusal to the sign-in just written, not to
    // whatever the session may hold later.
    tenant_register_mfa_refusal(*client->session(), *client->resume_cell(), g,
                                {true, true, sso_flow::kPkce}, std::move(hint));
    // Only a transition hold has a tenant to move to. The account given here is the one
    // pending_second_factor() later reports.
    if (kind == StepUpOrigin::Kind::Transition) attach_held_transition_target(*client->session(), "acct-b");
    auto view = su::hold_view(*client->session(), std::nullopt);
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. With no view the
    // identity is 0 and the failure is already recorded.
    EXPECT_TRUE(view);
    return view ? view->id : 0;
  }

  // Each sealed step-up request carries the held token inside and the ID token beside it.
  template <typename Request>
  static void expect_held_tokens(const mgmt_test::Exchange& e) {
    // The request type is a template argument because each RPC has its own message, yet all of
    // them carry identity_token.
    EXPECT_EQ(e.request<Request>().identity_token(), kHeldToken);
    auto it = e.metadata.find("x-id-token");
    // ASSERT leaves this helper before the end iterator could be dereferenced. It does not leave
    // the handler that called it, which still answers.
    ASSERT_NE(it, e.metadata.end());
    EXPECT_EQ(it->second, kHeldIdToken);
  }

  // False while a sign-in is merely held, and true once the held session has been given back to
  // the client. The tests use it to tell those two states apart.
  bool live() const { return client->sso_session_remaining_seconds().has_value(); }

  // Declared before the sink because the sink keeps a reference to this stream and not a copy of
  // it.
  std::ostringstream captured;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  std::shared_ptr<AuthClient> client;
  std::vector<std::string> planted_secrets{kHeldToken, kHeldIdToken, "refresh-planted"};
};

// Works out the code with Python's own libraries, so the set-up secret is checked by a second
// implementation. Base32 padding is added to a multiple of 8: 26 characters get 6 signs, 32 get
// none. The code follows real time in 30 s steps, not the manual clock. A failed run gives an
// empty string, which the caller's length check catches.
std::string python_totp(const std::string& secret) {
  const std::string program =
      "import base64,hmac,hashlib,struct,sys,time\n"
      "k=base64.b32decode(sys.argv[1]+'='*(-len(sys.argv[1])%8))\n"
      "h=hmac.new(k,struct.pack('>Q',int(time.time())//30),hashlib.sha1).digest()\n"
      "o=h[-1]&15\n"
      "print('%06d'%((struct.unpack('>I',h[o:o+4])[0]&0x7fffffff)%1000000),end='')\n";
  auto run = support::run_command({"python3", "-c", program, secret});
  return run.status == 0 ? run.output : std::string();
}

// Goes through the whole path: start a set-up, confirm it with a code made from the returned
// secret, fail one proof, then pass one. The server handlers check real codes, so a secret damaged
// on the way would be noticed.
TEST_F(StepUpOps, TotpRoundTripThenProofGivesTheSessionBack) {
  const std::string secret = mgmt_test::new_totp_secret();
  planted_secrets.push_back(secret);
  mgmt.on("StartSecondFactorEnrolment", [secret](mgmt_test::Exchange& e) {
    expect_held_tokens<pb::StartSecondFactorEnrolmentRequest>(e);
    EXPECT_EQ(e.request<pb::StartSecondFactorEnrolmentRequest>().method(), pb::SECOND_FACTOR_METHOD_TOTP);
    pb::StartSecondFactorEnrolmentResponse reply;
    reply.mutable_totp()->set_uri("otpauth://totp/Orvane:me?secret=" + secret);
    reply.mutable_totp()->set_secret(secret);
    e.reply(reply);
    return grpc::Status::OK;
  });
  // Shared by the confirm and prove handlers. The secret is captured by value, so the handlers do
  // not depend on this function's locals.
  auto totp_ok = [secret](const std::string& code) { return mgmt_test::totp_matches(secret, code); };
  mgmt.on("ConfirmSecondFactorEnrolment", [totp_ok](mgmt_test::Exchange& e) {
    expect_held_tokens<pb::ConfirmSecondFactorEnrolmentRequest>(e);
    if (!totp_ok(e.request<pb::ConfirmSecondFactorEnrolmentRequest>().code()))
      return mgmt_test::refusal(grpc::StatusCode::INVALID_ARGUMENT, "no", "SECOND_FACTOR_CODE_INVALID",
                                "control.orvane.net");
    pb::ConfirmSecondFactorEnrolmentResponse reply;
    reply.add_factors(pb::SECOND_FACTOR_METHOD_TOTP);
    e.reply(reply);
    return grpc::Status::OK;
  });
  mgmt.on("ProveSecondFactor", [totp_ok](mgmt_test::Exchange& e) {
    expect_held_tokens<pb::ProveSecondFactorRequest>(e);
    if (!totp_ok(e.request<pb::ProveSecondFactorRequest>().code()))
      return mgmt_test::refusal(grpc::StatusCode::INVALID_ARGUMENT, "no", "SECOND_FACTOR_CODE_INVALID",
                                "control.orvane.net");
    e.reply(pb::ProveSecondFactorResponse());
    return grpc::Status::OK;
  });
  hold();

  auto started = run(client->start_second_factor_enrolment(su::SecondFactorMethod::Totp));
  ASSERT_TRUE(started) << started.error().display();
  auto* totp = std::get_if<su::SecondFactorEnrolmentOutcome::Totp>(&started->value);
  ASSERT_TRUE(totp) << debug(*started);
  const std::string typed(totp->setup->secret().reveal());
  EXPECT_EQ(typed, secret);
  // rfind with start position 0 can only match at the beginning, so this is a prefix test.
  EXPECT_EQ(totp->setup->uri().reveal().rfind("otpauth://", 0), 0u);

  std::string code = python_totp(typed);
  ASSERT_EQ(code.size(), 6u);
  planted_secrets.push_back(code);
  // The code is typed in two groups, 123456 as "123 456", and must still be accepted. The later
  // proof does the same with blanks around the code.
  auto confirmed = run(client->confirm_second_factor_enrolment(
      {su::SecondFactorConfirmation::Totp{code.substr(0, 3) + " " + code.substr(3)}}));
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(debug(*confirmed), "Confirmed { factors: [Totp] }");
  EXPECT_TRUE(su::hold_view(*client->session(), std::nullopt));  // a set-up leaves the hold be

  // A wrong code keeps the hold; the right one gives the held session back.
  auto wrong = run(client->prove_second_factor(su::SecondFactorMethod::Totp, "000000"));
  // By chance "000000" can be the current code. Then the proof above succeeded and the checks
  // below would fail for no fault of the client, so the test stops here.
  if (mgmt_test::totp_matches(secret, "000000")) GTEST_SKIP() << "the wrong code is right";
  EXPECT_EQ(debug(wrong.value()), "CodeInvalid");
  EXPECT_FALSE(live());
  // Computed again because the 30 s step may have changed since the confirmation.
  code = python_totp(typed);
  auto proved = run(client->prove_second_factor(su::SecondFactorMethod::Totp, " " + code + " "));
  ASSERT_TRUE(proved);
  EXPECT_EQ(debug(*proved), "Proved");
  EXPECT_TRUE(live());
  EXPECT_FALSE(client->pending_second_factor());
  // Two calls show that the well-formed wrong code did reach the server, unlike the malformed ones
  // that are answered locally.
  EXPECT_EQ(mgmt.calls("ProveSecondFactor"), 2);
}

TEST_F(StepUpOps, LocalRefusalsSendNothing) {
  // No hold: nothing is even connected.
  auto none = run(client->send_second_factor_code());
  EXPECT_EQ(debug(none.value()), "SignInAgain { reason: NotPending }");
  // The same five-digit code is sent before and after the hold is made. Without a hold the answer
  // is NotPending, with one it is CodeInvalid, so the hold is checked before the code's form.
  EXPECT_EQ(debug(run(client->prove_second_factor(su::SecondFactorMethod::Totp, "12345")).value()),
            "SignInAgain { reason: NotPending }");
  const auto id = hold();
  EXPECT_EQ(debug(run(client->prove_second_factor(su::SecondFactorMethod::Totp, "12345")).value()),
            "CodeInvalid");
  // A JSON array is refused as a security key's answer, before anything is sent.
  EXPECT_EQ(debug(run(client->prove_second_factor(su::SecondFactorMethod::SecurityKey, "[1]")).value()),
            "CodeInvalid");
  // A name of 65 characters is over the limit and is refused without a call.
  EXPECT_EQ(debug(run(client->confirm_second_factor_enrolment(
                          {su::SecondFactorConfirmation::SecurityKey{"reg", "{}", std::string(65, 'n'), {}}}))
                      .value()),
            "KeyNameTooLong");
  // A running throttle answers the code budget locally; listing still goes out.
  su::throttle(*client->session(), id, std::chrono::seconds(30));
  clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(debug(run(client->challenge_security_key()).value()),
            "Throttled { retry_after_seconds: Some(20) }");
  EXPECT_EQ(debug(run(client->send_second_factor_code()).value()),
            "Throttled { retry_after_seconds: Some(20) }");
  mgmt.on("ListSecondFactors", [](mgmt_test::Exchange& e) {
    pb::ListSecondFactorsResponse reply;
    // The casts let the server send numbers whether or not they name a method. Five values go out,
    // four of them distinct, and two factors are listed: the repeat and two of the values are
    // dropped without failing the call.
    for (int f : {2, 0, 2, 7, 1}) reply.add_factors(static_cast<pb::SecondFactorMethod>(f));
    e.reply(reply);
    return grpc::Status::OK;
  });
  EXPECT_EQ(debug(run(client->list_second_factors()).value()),
            "Listed { factors: [OtpEmail, Totp], allowed_methods: [] }");
  // The counts cover the whole test, so neither the malformed input nor the throttled calls
  // reached the server.
  for (const char* method : {"ProveSecondFactor", "ConfirmSecondFactorEnrolment",
                             "ChallengeSecurityKey", "SendSecondFactorCode"}) {
    EXPECT_EQ(mgmt.calls(method), 0) << method;
  }
  EXPECT_TRUE(client->pending_second_factor());
}

// Cancel while the server key is fetched, and while the call's RPC runs: the call ends with
// NotPending, nothing is installed, the fetched set-up is not handed out and the slot is free.
TEST_F(StepUpOps, CancelDuringEachAwait) {
  hold();
  // Holds back the key answer so that the first call stops at its earliest await, before its own
  // RPC can be sent.
  mgmt.hang_public_key(true);
  auto during_key = start(client->send_second_factor_code());
  // Without this wait the cancel could come before the key fetch began, and the test would cover a
  // different moment.
  ASSERT_TRUE(mgmt.wait_calls("GetPublicKey", 1));
  client->cancel_second_factor();
  mgmt.hang_public_key(false);
  EXPECT_EQ(debug(during_key.future.get().value()), "SignInAgain { reason: NotPending }");
  EXPECT_EQ(mgmt.calls("SendSecondFactorCode"), 0);
  // The claim is not kept, so this both proves the slot free and leaves it free for the calls in
  // the loop.
  EXPECT_TRUE(client->begin_step_up_operation());

  for (const char* method : {"StartSecondFactorEnrolment", "ProveSecondFactor"}) {
    // A new hold for each round, since the cancel before it ended the last one.
    hold();
    auto gate = std::make_shared<AnswerGate>();
    // One handler serves both methods and branches on the method name. The gate is shared by
    // pointer, so it lives as long as either the handler or the test needs it.
    mgmt.on(method, [gate](mgmt_test::Exchange& e) {
      gate->wait();
      if (e.method == "StartSecondFactorEnrolment") {
        pb::StartSecondFactorEnrolmentResponse reply;
        reply.mutable_totp()->set_uri("otpauth://totp/x?secret=SECRETPLANTED");
        reply.mutable_totp()->set_secret("SECRETPLANTED");
        e.reply(reply);
      } else {
        e.reply(pb::ProveSecondFactorResponse());
      }
      return grpc::Status::OK;
    });
    // The two operations return different outcome types. Each is reduced to its debug text on a
    // helper thread so that the checks after the branch can be shared.
    std::future<Result<std::string>> outcome;
    if (std::string(method) == "ProveSecondFactor") {
      auto s = start(client->prove_second_factor(su::SecondFactorMethod::Totp, "123456"));
      // The lambda is mutable because get() changes the future it owns. A future from std::async
      // waits in its destructor, so an early exit from this test still waits for the call to end.
      outcome = std::async(std::launch::async, [f = std::move(s.future)]() mutable -> Result<std::string> {
        auto r = f.get();
        if (!r) return tl::unexpected(r.error());
        return debug(*r);
      });
    } else {
      auto s = start(client->start_second_factor_enrolment(su::SecondFactorMethod::Totp));
      outcome = std::async(std::launch::async, [f = std::move(s.future)]() mutable -> Result<std::string> {
        auto r = f.get();
        if (!r) return tl::unexpected(r.error());
        return debug(*r);
      });
    }
    ASSERT_TRUE(gate->wait_entered()) << method;
    // The cancel must come before the gate opens. The server then answers with success, and the
    // call has to notice that its hold is gone instead of using the reply.
    client->cancel_second_factor();
    gate->open();
    EXPECT_EQ(outcome.get().value(), "SignInAgain { reason: NotPending }") << method;
    EXPECT_FALSE(live()) << method;
    EXPECT_FALSE(client->pending_second_factor());
    EXPECT_TRUE(client->begin_step_up_operation()) << method;
  }
  planted_secrets.push_back("SECRETPLANTED");
}

// One call is kept waiting at the server. Other operations must be turned away with Busy, while
// viewing, releasing and cancelling do not need the slot.
TEST_F(StepUpOps, BusyBesideARunningCallWhileViewCancelAndReleaseWork) {
  hold();
  auto gate = std::make_shared<AnswerGate>();
  mgmt.on("SendVerificationEmail", [gate](mgmt_test::Exchange& e) {
    gate->wait();
    pb::SendVerificationEmailResponse reply;
    reply.set_email("planted@example.test");
    e.reply(reply);
    return grpc::Status::OK;
  });
  planted_secrets.push_back("planted@example.test");
  auto first = start(client->send_verification_email());
  ASSERT_TRUE(gate->wait_entered());
  EXPECT_EQ(run(client->challenge_security_key()).error().kind(), C::Busy);
  // Even the retry, which sends no code, needs the slot and is refused.
  EXPECT_EQ(run(client->retry_second_factor_enrolment()).error().kind(), C::Busy);
  auto pending = client->pending_second_factor();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->origin, su::SecondFactorOrigin::TenantTransition);
  EXPECT_EQ(pending->account_id, "acct-b");
  // Release hands the held session back while the call waits; the call then finds it gone.
  EXPECT_EQ(client->release_second_factor(), su::SecondFactorReleaseOutcome::Released);
  EXPECT_TRUE(live());
  EXPECT_EQ(client->release_second_factor(), su::SecondFactorReleaseOutcome::NotPending);
  // Nothing is held any more, so this cancel has nothing to end. It shows that the order release,
  // then cancel is accepted.
  client->cancel_second_factor();
  gate->open();
  EXPECT_EQ(debug(first.future.get().value()), "SignInAgain { reason: NotPending }");
  // The slot is free again once the call ended.
  mgmt.on("SendVerificationEmail", [](mgmt_test::Exchange& e) {
    pb::SendVerificationEmailResponse reply;
    reply.set_email("planted@example.test");
    e.reply(reply);
    return grpc::Status::OK;
  });
  hold();
  // The outcome's debug text says only that an address was present. The address itself is planted,
  // so it must not reach the log either.
  EXPECT_EQ(debug(run(client->send_verification_email()).value()), "Sent { email_present: true }");
  // Also proves that the capture works: with an empty log the search for secrets in TearDown would
  // pass without meaning anything.
  EXPECT_TRUE(std::regex_search(captured.str(), std::regex("held sign-in given back outcome=Released")));
}

TEST_F(StepUpOps, ACallDroppedByTheHostFreesTheSlot) {
  hold();
  auto gate = std::make_shared<AnswerGate>();
  mgmt.on("ChallengeSecurityKey", [gate](mgmt_test::Exchange&) {
    gate->wait();
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "late");
  });
  auto dropped = start(client->challenge_security_key());
  ASSERT_TRUE(gate->wait_entered());
  // The call is dropped while its RPC is in flight. The gate opens only afterwards, so the late
  // UNAVAILABLE finds nobody waiting for it.
  dropped.cancel();
  gate->open();
  // A dropped call may end with a system_error from Boost or with a value. Either will do, as the
  // test is about the slot and the hold.
  try {
    dropped.future.get();
  } catch (const boost::system::system_error&) {
  }
  auto claim = client->begin_step_up_operation();
  EXPECT_TRUE(claim);
  EXPECT_TRUE(client->pending_second_factor());  // the hold is untouched
}

TEST_F(StepUpOps, AnRpcPastTwentySecondsIsUnavailableAndKeepsTheHold) {
  hold();
  auto gate = std::make_shared<AnswerGate>();
  mgmt.on("ListSecondFactors", [gate](mgmt_test::Exchange&) {
    gate->wait();
    return grpc::Status(grpc::StatusCode::INTERNAL, "too late to matter");
  });
  auto call = start(client->list_second_factors());
  ASSERT_TRUE(gate->wait_entered());
  // One second past the 20 s limit. The handler is still waiting at the gate, so only the clock
  // can end this call.
  clock->advance(std::chrono::seconds(21));
  EXPECT_EQ(debug(call.future.get().value()), "Unavailable");
  // Lets the handler finish now instead of after its own 60 s limit.
  gate->open();
  EXPECT_TRUE(client->pending_second_factor());
}

// A registration hold cannot be handed back as a session, unlike the transition hold released
// above. Asking for it also ends the hold, so nothing is pending or live afterwards.
TEST_F(StepUpOps, ReleaseOfARegisterHoldIsNotReleasable) {
  hold(StepUpOrigin::Kind::Register);
  EXPECT_EQ(client->release_second_factor(), su::SecondFactorReleaseOutcome::NotReleasable);
  EXPECT_FALSE(client->pending_second_factor());
  EXPECT_FALSE(live());
}

// ---- finishing a held registration ----

class HeldRegister : public StepUpOps {
 protected:
  void SetUp() override {
    StepUpOps::SetUp();
    mgmt.on("ProveSecondFactor", [](mgmt_test::Exchange& e) {
      e.reply(pb::ProveSecondFactorResponse());
      return grpc::Status::OK;
    });
    // The plain Login is refused; the Register over the held sign-in follows the script.
    mgmt.on("Authenticate", [this](mgmt_test::Exchange& e) {
      // The token tells the two uses of Authenticate apart. An empty one is the plain Login and is
      // refused; one with a token is the Register and must carry the held one.
      auto sent = e.request<pb::AuthenticateRequest>();
      if (sent.identity_token().empty())
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "unknown device");
      EXPECT_EQ(sent.identity_token(), kHeldToken);
      std::lock_guard lock(mutex);
      // Answers are used up from the front, and an empty list means success. With one UNAVAILABLE
      // in it, the first Register fails and the second goes through.
      auto status = register_replies.empty() ? grpc::Status::OK : register_replies.front();
      if (!register_replies.empty()) register_replies.erase(register_replies.begin());
      if (!status.ok()) return status;
      pb::AuthenticateResponse reply;
      reply.set_user_principal_id("user-1");
      e.reply(reply);
      return grpc::Status::OK;
    });
  }
  // Guards the reply list while the server's handler takes answers from it.
  std::mutex mutex;
  std::vector<grpc::Status> register_replies;
};

// The proof is spent once the server accepts it, so a Register that fails on the network must not
// ask for another code. The hold stays marked as proved and the retry repeats only the
// registration.
TEST_F(HeldRegister, ANetworkErrorAfterTheProofLeavesItProvedForARetry) {
  register_replies = {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")};
  hold(StepUpOrigin::Kind::Register);
  auto first = run(client->prove_second_factor(su::SecondFactorMethod::Totp, "123456"));
  ASSERT_FALSE(first);
  auto pending = client->pending_second_factor();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->proved);
  EXPECT_FALSE(live());
  auto retried = run(client->retry_second_factor_enrolment());
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(debug(*retried), "Registered { outcome: InteractiveRegistration }");
  EXPECT_TRUE(live());
  EXPECT_FALSE(client->pending_second_factor());
  EXPECT_EQ(mgmt.calls("ProveSecondFactor"), 1);  // the retry sent no code
  // The owner's digest is in the configuration once the registration has gone through. The
  // enrolled-slot test checks that it is absent when none was made.
  EXPECT_NE(read_config().find("OwnerPrincipalDigest"), std::string::npos);
  // The successful retry used up the hold, so a second one has nothing to finish.
  EXPECT_EQ(debug(run(client->retry_second_factor_enrolment()).value()),
            "SignInAgain { reason: NotPending }");
}

TEST_F(HeldRegister, TheTenantAskingAgainEndsTheHold) {
  // The reason in this refusal is what ends the hold. A plain network error, or a bare
  // PERMISSION_DENIED with one membership, leaves it proved.
  register_replies = {mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "again",
                                         "TENANT_MFA_REQUIRED", "control.orvane.net")};
  hold(StepUpOrigin::Kind::Register);
  auto outcome = run(client->prove_second_factor(su::SecondFactorMethod::Totp, "123456"));
  EXPECT_EQ(debug(outcome.value()), "SignInAgain { reason: RefusedAgain }");
  EXPECT_FALSE(client->pending_second_factor());
  EXPECT_FALSE(live());
}

// Another sign-in enrolled this server while the registration was held: finishing it would
// make a second device, so the hold ends and no Register goes out.
TEST_F(HeldRegister, AnEnrolledSlotThatAppearedAsksForRegistration) {
  auto store = store::TenantStore::open((dir / "store").string(), (dir / "state").string()).value();
  // The store is passed with the hold so that finishing the registration can look for slots
  // enrolled since.
  hold(StepUpOrigin::Kind::Register, store);
  nlohmann::ordered_json profile;
  profile["PrivateKey"] = "a2V5";
  profile["ManagementURL"] =
      nlohmann::ordered_json::parse(profile::url_object_value(management_url()).value().dump());
  profile["SelectedAccountID"] = "acct-z";
  // An ofstream does not create missing directories, so this has to come before the profile is
  // written.
  std::filesystem::create_directories(store->tenants_dir());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the store is asked about it.
  std::ofstream(store->profile_path(store::tenant_store::sanitize_profile_name("acct-z").value()))
      << profile.dump(4);
  // Checks the set-up itself: if the store did not count this profile as enrolled for the server,
  // the outcome below would prove nothing.
  ASSERT_TRUE(store->has_enrolled_slot_for_authority(authority()).value());

  auto outcome = run(client->prove_second_factor(su::SecondFactorMethod::Totp, "123456"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), C::RegistrationRequired);
  EXPECT_FALSE(client->pending_second_factor());
  EXPECT_FALSE(live());
  EXPECT_EQ(mgmt.calls("ProveSecondFactor"), 1);
  // The proof went out once, but no Authenticate of either kind followed it.
  EXPECT_EQ(mgmt.calls("Authenticate"), 0);
  EXPECT_EQ(read_config().find("OwnerPrincipalDigest"), std::string::npos);
}

// A refusal without a reason is settled by the membership list. Two tenants mean the user has to
// choose, and the session is given back for that. With a single tenant there is nothing to choose,
// so the refusal is returned as an error.
TEST_F(HeldRegister, TwoMembershipsAskForATenantSelection) {
  register_replies = {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "choose")};
  serve_tenants({{"acct-a", "alpha"}, {"acct-b", "beta"}}, "user-1");
  hold(StepUpOrigin::Kind::Register);
  auto outcome = run(client->prove_second_factor(su::SecondFactorMethod::Totp, "123456"));
  EXPECT_EQ(debug(outcome.value()), "Registered { outcome: TenantSelectionRequired }");
  EXPECT_TRUE(live());
  // One membership: the refusal stands and the hold stays proved.
  register_replies = {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "choose")};
  serve_tenants({{"acct-a", "alpha"}}, "user-1");
  // The first half ended with a live session, so a new sign-in is held for the second.
  hold(StepUpOrigin::Kind::Register);
  EXPECT_FALSE(run(client->prove_second_factor(su::SecondFactorMethod::Totp, "123456")));
  EXPECT_TRUE(client->pending_second_factor()->proved);
}

}  // namespace
}  // namespace orvane::auth::test
