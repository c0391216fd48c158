/*
 * Drives the provider's message router with raw JSON requests and checks the replies, the calls
 * that reach a scripted orchestrator, and the rules on which user may act on a sign-in. The
 * fixture puts a provider on a channel; a test sets the adapter's canned answers, sends requests
 * as root or as other users, reports sign-in events through the adapter, and then reads its
 * recorded calls. Adapter state is shared with the provider's threads, so direct access to it
 * takes the adapter's mutex. The later tests add Channel and Life, which chain whole sign-ins into
 * sequences, and the last one works on the claims directly under a manual clock. Tests that
 * connect as another user are skipped unless run as root.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "contract/fence_record.h"
#include "contract/provider_message.h"
#include "lib/async/manual_clock.h"
#include "platform/provider/router.h"
#include "tests/platform/provider/member_group.h"
#include "tests/platform/provider/provider_fixture.h"
#include "tests/support/host/ipc/channel_flood.h"
#include "tests/support/state_files.h"

namespace orvane::provider {
namespace {

using testing::ScriptedAdapter;
using namespace std::chrono_literals;

// Replaces the closing brace with a comma, the new member and a brace: {"a":1} with "b":2 becomes
// {"a":1,"b":2}. The text must end in its closing brace and already hold a member, or the comma
// would make it malformed.
std::string withMember(std::string json, const std::string& member) {
  json.pop_back();
  return json + "," + member + "}";
}

// One request and what must follow from it. setup runs before the request is sent; the checks for
// reply, contains and call are skipped when their text is empty, so a row states just what matters
// to it.
struct Row {
  const char* name;
  std::string request;
  std::function<void(ScriptedAdapter&)> setup;
  std::string reply;            // exact, or empty when `contains` says enough
  std::string contains;         // a piece the reply must hold
  std::string call;             // a call the orchestrator must have seen ("" for none checked)
  // When set, no call at all may have been recorded: the router must have answered by itself.
  bool orchestratorUntouched = false;
};

TEST(ProviderMessageRouter, RequestTableOverTheChannel) {
  // Request and attempt ids may have up to 64 characters. The pair of 64 and 65 is used for
  // recoverSsoSession and for second-factor requests, to show the limit from both sides.
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  auto none = [](ScriptedAdapter&) {};
  // Encoded by the contract's own encoder, so this request is well formed and is refused for
  // lacking the versioned envelope, not for its shape.
  auto selectNetworks = contract::encodeJson(contract::ProviderMessage::selectNetworks({"r1"}, false));
  auto beginSso = contract::encodeJson(
      contract::ProviderMessage::beginSsoAuth("att", contract::SsoStartIntent::profileRegistration));
  // The rows separate the stages of refusal. Text that is no object with a known type is
  // BadRequest; a known type with a missing, empty, overlong or misspelt member is BadRequest
  // naming the members; a known request that is not served is NotImplemented. None of these may
  // reach the orchestrator. Failures from the orchestrator keep their own code, as SessionExpired
  // does. Versioned selection commands answer with an operation record even when they fail, so
  // those rows look for a piece of the reply instead of comparing it whole.
  std::vector<Row> rows{
      {"not JSON", "{nope", none, R"({"type":"error","code":"BadRequest","message":"malformed provider message"})", "", "", true},
      {"empty object", "{}", none, R"({"type":"error","code":"BadRequest","message":"malformed provider message"})", "", "", true},
      {"type not a string", R"({"type":5})", none, R"({"type":"error","code":"BadRequest","message":"malformed provider message"})", "", "", true},
      {"unknown type", R"({"type":"launchRockets"})", none, R"({"type":"error","code":"BadRequest","message":"malformed provider message"})", "", "", true},
      {"selection v1 without command", R"({"type":"desktopSelectionV1"})", none,
       R"({"type":"error","code":"BadRequest","message":"malformed provider message"})", "", "", true},
      {"status with a command member", R"({"type":"getStatus","command":"x"})", none,
       R"({"type":"status","status":{"type":"disconnected"}})", "", "status"},
      {"unversioned selection", selectNetworks, none,
       R"({"type":"error","code":"UnsupportedContext","message":"selectNetworks requires desktopSelectionV1"})", "", "", true},
      {"unversioned deselect all", R"({"type":"deselectAllNetworks"})", none,
       R"({"type":"error","code":"UnsupportedContext","message":"deselectAllNetworks requires desktopSelectionV1"})", "", "", true},
      {"sign-in request with a mistyped member", withMember(beginSso, R"("requestId":1)"), none,
       R"({"type":"error","code":"NotImplemented","message":"beginSsoAuth is not implemented by the desktop provider yet."})", "", "", true},
      {"keepAlive", R"({"type":"keepAlive"})", none,
       R"({"type":"error","code":"NotImplemented","message":"keepAlive is not implemented by the desktop provider yet."})", "", "", true},
      {"getMemoryStats", R"({"type":"getMemoryStats"})", none,
       R"({"type":"error","code":"NotImplemented","message":"getMemoryStats is not implemented by the desktop provider yet."})", "", "", true},
      {"current tenant none", R"({"type":"currentTenant"})", none, R"({"type":"currentTenant"})", "", "currentTenant"},
      {"preferences without tenant", R"({"type":"getPreferences"})", none,
       R"({"type":"error","code":"NoActiveTenant","message":"No tenant is currently active."})", "", "getPreferences"},
      {"set log level", R"({"type":"setLogLevel","level":"debug"})", none, R"({"type":"ok"})", "", "setLogLevel:debug"},
      {"list tenants", R"({"type":"listMyTenants"})",
       [](ScriptedAdapter& a) { a.tenants = TenantChoices{"18446744073709551615", {{"acct", "acme", true}}}; },
       R"({"type":"tenantChoices","selectionId":"18446744073709551615","tenants":[{"accountId":"acct","name":"acme","enrolled":true}]})",
       "", "listMyTenants"},
      {"list tenants fails", R"({"type":"listMyTenants"})",
       [](ScriptedAdapter& a) { a.tenants = tl::unexpected(Error{CoreError{"SessionExpired", "expired"}}); },
       R"({"type":"error","code":"SessionExpired","message":"expired"})", "", "listMyTenants"},
      {"inspect migration", R"({"type":"inspectSelectionMigration"})", none, "", R"("type":"selectionMigration","inspection":{)",
       "inspectSelectionMigration"},
      {"remaining without owner", R"({"type":"ssoSessionRemainingSeconds"})", none, R"({"type":"ssoSessionRemaining"})", "",
       "ssoSessionRemainingSeconds"},
      {"owner while signed out", R"({"type":"ensureInteractiveOwner","requestId":"r1"})",
       [](ScriptedAdapter& a) { a.ownerOutcome = SsoRestoreOutcomeCode::signedOut; },
       R"({"type":"interactiveOwnerTerminal","requestId":"r1","outcomeCode":"signedOut"})", "", "ensureInteractiveOwner"},
      {"recover 64", R"({"type":"recoverSsoSession","requestId":")" + id64 + R"(","demandCode":"membershipList"})", none,
       R"({"type":"ssoRestoreTerminal","requestId":")" + id64 + R"(","outcomeCode":"interactiveRequired"})", "",
       "recoverSsoSession:membershipList"},
      {"recover 65", R"({"type":"recoverSsoSession","requestId":")" + id65 + R"(","demandCode":"membershipList"})", none,
       R"({"type":"error","code":"BadRequest","message":"recoverSsoSession missing requestId/demandCode"})", "", "", true},
      {"recover empty id", R"({"type":"recoverSsoSession","requestId":"","demandCode":"membershipList"})", none,
       R"({"type":"error","code":"BadRequest","message":"recoverSsoSession missing requestId/demandCode"})", "", "", true},
      {"recover demand case", R"({"type":"recoverSsoSession","requestId":"r","demandCode":"MembershipList"})", none,
       R"({"type":"error","code":"BadRequest","message":"recoverSsoSession missing requestId/demandCode"})", "", "", true},
      {"sso status unknown", R"({"type":"getSsoStatus","attemptId":"x"})", none,
       R"({"type":"error","code":"AuthCancelled","message":"no active SSO attempt for this id"})", "", "getSsoStatus:x"},
      {"sso status pending", R"({"type":"getSsoStatus","attemptId":"x"})",
       [](ScriptedAdapter& a) { a.ssoState = SsoAttemptState{SsoAttemptState::PendingUrl{}}; },
       R"({"type":"ssoStatus","state":"pendingUrl"})", "", "getSsoStatus:x"},
      {"sso begin without owner", R"({"type":"beginSsoAuth","attemptId":"a","intent":"profileRegistration"})", none,
       R"({"type":"error","code":"NoActiveSession","message":"auth-mode session not started"})", "", "beginSsoAuth:a"},
      {"sso begin letter case", R"({"type":"BeginSsoAuth","attemptId":"a","intent":"x"})", none,
       R"({"type":"error","code":"BadRequest","message":"malformed provider message"})", "", "", true},
      {"select tenant half", R"({"type":"selectTenant","accountId":"acct"})", none,
       R"({"type":"error","code":"BadRequest","message":"selectTenant missing selectionId/accountId"})", "", "", true},
      {"switch tenant fails", R"({"type":"switchTenant","accountId":"acct"})",
       [](ScriptedAdapter& a) { a.tenantOp = tl::unexpected(Error{CoreError{"TenantSuspended", "suspended"}}); },
       R"({"type":"error","code":"TenantSuspended","message":"suspended"})", "", "switchTenant:acct"},
      {"prove method case", R"({"type":"proveSecondFactor","stepUpId":"1","attemptId":"a","method":"TOTP","code":"123456"})", none,
       R"({"type":"error","code":"BadRequest","message":"proveSecondFactor missing stepUpId/attemptId/method/code"})", "", "", true},
      {"prove 64", R"({"type":"proveSecondFactor","stepUpId":"1","attemptId":")" + id64 + R"(","method":"totp","code":"123456"})",
       none, R"({"type":"ok"})", "", "beginSecondFactorAttempt:1:" + id64},
      {"list 65", R"({"type":"listSecondFactors","stepUpId":"1","attemptId":")" + id65 + R"("})", none,
       R"({"type":"error","code":"BadRequest","message":"listSecondFactors missing stepUpId/attemptId"})", "", "", true},
      {"list empty attempt", R"({"type":"listSecondFactors","stepUpId":"1","attemptId":""})", none,
       R"({"type":"error","code":"BadRequest","message":"listSecondFactors missing stepUpId/attemptId"})", "", "", true},
      {"list busy", R"({"type":"listSecondFactors","stepUpId":"1","attemptId":"b"})",
       [](ScriptedAdapter& a) { a.secondFactorStart = SecondFactorStart::busy; },
       R"({"type":"error","code":"Busy","message":"a second-factor attempt is still running"})", "", "beginSecondFactorAttempt:1:b"},
      {"send code not pending", R"({"type":"sendSecondFactorCode","stepUpId":"1","attemptId":"b"})",
       [](ScriptedAdapter& a) { a.secondFactorStart = SecondFactorStart::notPending; },
       R"({"type":"error","code":"SecondFactorNotPending","message":"no held sign-in for this step-up"})", "",
       "beginSecondFactorAttempt:1:b"},
      {"step-up status", R"({"type":"getSecondFactorStepUp"})", none, R"({"type":"secondFactorStepUp","pending":false})", "",
       "secondFactorStepUpStatus"},
      {"transports not strings", R"({"type":"confirmSecurityKeyEnrolment","stepUpId":"1","attemptId":"a","registrationId":"r","credential":"c","transports":[1]})",
       none, R"({"type":"error","code":"BadRequest","message":"malformed provider message"})", "", "", true},
      {"release", R"({"type":"releaseSecondFactor","stepUpId":"9"})", none,
       R"({"type":"secondFactorRelease","outcome":"notPending"})", "", "releaseSecondFactor:9"},
      {"cancel second factor", R"({"type":"cancelSecondFactor","stepUpId":"9"})", none, R"({"type":"ok"})", "",
       "cancelSecondFactor:9"},
      {"v1 unknown command", R"({"type":"desktopSelectionV1","command":"SelectNetworks"})", none,
       R"({"type":"error","code":"UnsupportedContext","message":"unknown desktopSelectionV1 command"})", "", "", true},
      {"v1 append as text", R"({"type":"desktopSelectionV1","command":"selectNetworks","append":"true"})", none,
       R"({"type":"error","code":"BadRequest","message":"malformed provider message"})", "", "", true},
      {"v1 without context", R"({"type":"desktopSelectionV1","command":"selectNetworks","ids":["a"]})", none, "",
       R"("errorCode":"MissingContext","message":"network mutations require operation context")", "selectionAccess"},
      {"v1 without live client",
       R"({"type":"desktopSelectionV1","command":"deselectAllNetworks","context":{"operationId":"op","ownerToken":"own","revision":"0","interaction":"generic"}})",
       [](ScriptedAdapter& a) { a.gate->admitDatapath("own"); }, "",
       R"("state":"unknown","outcome":"unknown","errorCode":"NoActiveSession","message":"No active core session is running.")",
       "releaseSelectionClient"},
      {"v1 applied",
       R"({"type":"desktopSelectionV1","command":"selectNetworks","ids":["a"],"context":{"operationId":"op","ownerToken":"own","revision":"0","interaction":"generic"}})",
       [](ScriptedAdapter& a) {
         // Admits the datapath under the token that the request's context names as ownerToken; the
         // context's revision is 0.
         a.gate->admitDatapath("own");
         // This client is the one difference from the row before: without it the same kind of
         // mutation ends as unknown with NoActiveSession, with it as settled and applied.
         a.client = std::make_shared<testing::ScriptedSelectionClient>();
       },
       "", R"("state":"settled","outcome":"applied")", "releaseSelectionClient"},
  };
  for (const auto& row : rows) {
    // A new provider for each row, so the recorded calls belong to this row's request alone and no
    // setup leaks into the next.
    test::ProviderOnChannel t;
    row.setup(*t.adapter);
    auto reply = t.send(row.request);
    if (!row.reply.empty()) {
      EXPECT_EQ(reply, row.reply) << row.name;
    }
    if (!row.contains.empty()) {
      EXPECT_NE(reply.find(row.contains), std::string::npos) << row.name << ": " << reply;
    }
    // Read after the reply has arrived, when the calls that led to it have been recorded.
    auto calls = t.adapter->recorded();
    if (!row.call.empty()) {
      // Looks for the call anywhere in the list, since a request may cause several calls.
      EXPECT_NE(std::find(calls.begin(), calls.end(), row.call), calls.end()) << row.name;
    }
    if (row.orchestratorUntouched) {
      EXPECT_TRUE(calls.empty()) << row.name;
    }
  }
}

// Follows one confirmation from the JSON into the work item handed to the orchestrator. The
// credential is itself JSON inside a string and must come out unescaped once, with its text
// otherwise untouched.
TEST(ProviderMessageRouter, SecondFactorWorkCarriesTheRequestUnchanged) {
  test::ProviderOnChannel t;
  EXPECT_EQ(t.send(R"({"type":"confirmSecurityKeyEnrolment","stepUpId":"1","attemptId":"a","registrationId":"r","credential":"{\"k\":1}"})"),
            R"({"type":"ok"})");
  // The work list is read directly here and not through recorded(), so the test takes the mutex
  // itself.
  std::lock_guard guard(t.adapter->mutex);
  // Must hold before works[0] is touched.
  ASSERT_EQ(t.adapter->works.size(), 1u);
  const auto& confirm = std::get<SecondFactorWork::ConfirmSecurityKey>(t.adapter->works[0].value);
  EXPECT_EQ(confirm.credential.reveal(), "{\"k\":1}");
  // The request names neither transports nor a name. Both still arrive as empty values, so leaving
  // them out is not an error, while transports of the wrong type are refused in the table above.
  EXPECT_TRUE(confirm.transports.empty());
  EXPECT_FALSE(confirm.name);
}

// Sixteen threads share one provider, and each must get a complete status reply. The futures are
// declared after the fixture and so are destroyed first; those from std::async wait for their
// thread, which keeps t alive while a request is running.
TEST(ProviderMessageRouter, ConcurrentRequestsAreEachAnswered) {
  test::ProviderOnChannel t;
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 16; ++i) {
    // The explicit async policy is what makes the requests overlap; the default policy may defer
    // them all until get() is called.
    replies.push_back(std::async(std::launch::async, [&t] { return t.send(R"({"type":"getStatus"})"); }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get(), R"({"type":"status","status":{"type":"disconnected"}})");
}

TEST(ProviderMessageRouter, AMessageWithoutCompletionIsStillRouted) {
  test::ProviderOnChannel t;
  // The leading byte is 0 here, where the helpers below send 1 and read a reply behind the same
  // mark. The explicit length is needed, because "\x00" taken as a C string is empty and the byte
  // would be lost.
  auto frame = t.call(test::FrameKind::message, std::string("\x00", 1) + R"({"type":"setLogLevel","level":"info"})");
  ASSERT_TRUE(frame);
  // The frame's answer does not say that the request has been routed, so the test polls the
  // recorded calls, 2000 times with 5 ms between, about ten seconds in all.
  for (int i = 0; i < 2000; ++i) {
    auto calls = t.adapter->recorded();
    if (std::find(calls.begin(), calls.end(), "setLogLevel:info") != calls.end()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the request was not routed";
}

// Two users of the channel's group: the second can neither see, cancel, answer nor replace the
// first's sign-in attempt or the sign-in held for its second factor, nor use the credential the
// first's sign-in left; neither moves the device into another organisation. Root may act on any.
TEST(ProviderMessageRouter, SignInStateBelongsToTheUserWhoBeganIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  constexpr uid_t kFirst = 65534;
  constexpr uid_t kSecond = 65533;
  test::ProviderOnChannel t;
  // Mode 0711 lets other users pass through the directory to the socket without being able to list
  // it.
  std::filesystem::permissions(t.dir.path(), std::filesystem::perms(0711));
  // Sends one request over a connection made as the given user. The first byte of a good answer is
  // 1 and is cut off; a failed call or another first byte gives an empty string.
  auto as = [&](uid_t uid, const std::string& json) {
    auto frame = host::ipc::support::call_as(t.dir / "provider.sock", uid, provider_test::member_gid(),
                                             static_cast<std::uint8_t>(test::FrameKind::message),
                                             "\x01" + json);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return std::string();
    return frame->payload.substr(1);
  };
  // Changes the canned answers under the adapter's mutex, since provider threads read them while
  // they serve requests.
  auto script = [&](auto change) {
    std::lock_guard guard(t.adapter->mutex);
    change(*t.adapter);
  };
  const std::string ok = R"({"type":"ok"})";
  auto refused = [](const std::string& reply) {
    return reply.starts_with(R"({"type":"error","code":"NotPermitted")");
  };
  // Hides the table's Row within this test. refusedExpected speaks of NotPermitted alone: a row
  // with false may still get an ordinary error from further in.
  struct Row {
    const char* name;
    uid_t uid;
    std::string request;
    bool refusedExpected;
  };
  auto check = [&](const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      const auto reply = as(row.uid, row.request);
      EXPECT_EQ(refused(reply), row.refusedExpected) << row.name << ": " << reply;
    }
  };

  // A sign-in owner is needed first, or beginSsoAuth would answer NoActiveSession for anyone and
  // show nothing about users.
  script([](testing::ScriptedAdapter& a) {
    a.ssoOwner = true;
    a.ssoState = SsoAttemptState{SsoAttemptState::PendingUrl{}};
  });
  ASSERT_EQ(
      as(kFirst, R"({"type":"beginSsoAuth","attemptId":"att-1","intent":"profileRegistration"})"),
      ok);
  // The attempt belongs to the first user from its begin on. The second may not replace it either,
  // and att-2 must not reach the orchestrator, which the counts at the end confirm.
  check({
      {"another's attempt status", kSecond, R"({"type":"getSsoStatus","attemptId":"att-1"})", true},
      {"another's attempt cancelled", kSecond, R"({"type":"cancelSso","attemptId":"att-1"})", true},
      {"an attempt in place of another's", kSecond,
       R"({"type":"beginSsoAuth","attemptId":"att-2","intent":"profileRegistration"})", true},
      {"one's own attempt status", kFirst, R"({"type":"getSsoStatus","attemptId":"att-1"})", false},
  });

  // A hold with step-up id 7, account acct, 300 seconds left and no attempt yet. The scripted
  // status is what a reader is shown; the report that follows ties the hold to att-1 and so to its
  // user.
  script([](testing::ScriptedAdapter& a) {
    a.stepUp = SecondFactorStepUpStatus{true, "7", "acct", 300, std::nullopt};
  });
  t.adapter->report({SignInReport::Kind::held, "att-1"});
  // Another user sees none of the hold but whose it is and what it waits for.
  EXPECT_EQ(
      as(kSecond, R"({"type":"getSecondFactorStepUp"})"),
      R"({"type":"error","code":"NotPermitted","message":"user )" + std::to_string(kFirst) +
          R"('s sign-in is held for its second factor; try again when it has been proved or cancelled, or ask root"})");
  EXPECT_NE(as(kFirst, R"({"type":"getSecondFactorStepUp"})").find(R"("pending":true)"),
            std::string::npos);
  // All of these name the right step-up id, so knowing the id is not enough: the user decides.
  // Only the first user's own answer goes on to the orchestrator.
  check({
      {"another's hold answered", kSecond,
       R"({"type":"proveSecondFactor","stepUpId":"7","attemptId":"a","method":"totp","code":"123456"})",
       true},
      {"another's hold cancelled", kSecond, R"({"type":"cancelSecondFactor","stepUpId":"7"})",
       true},
      {"another's hold released", kSecond, R"({"type":"releaseSecondFactor","stepUpId":"7"})",
       true},
      {"a sign-in in place of another's hold", kSecond,
       R"({"type":"beginSsoAuth","attemptId":"att-2","intent":"profileRegistration"})", true},
      {"one's own hold answered", kFirst,
       R"({"type":"proveSecondFactor","stepUpId":"7","attemptId":"a","method":"totp","code":"123456"})",
       false},
  });

  // The hold is cleared before the attempt is scripted as completed, so the next checks concern a
  // finished sign-in and not a held one.
  script([](testing::ScriptedAdapter& a) {
    a.stepUp = SecondFactorStepUpStatus{};
    a.ssoState =
        SsoAttemptState{SsoAttemptState::Completed{"tenantSelectionRequired", "first@example"}};
  });
  // The scripted state alone changes what a status request returns; this report is what tells the
  // provider that the attempt has completed.
  t.adapter->report({SignInReport::Kind::completed, "att-1"});
  EXPECT_NE(as(kFirst, R"({"type":"getSsoStatus","attemptId":"att-1"})").find("first@example"),
            std::string::npos);
  // A completed sign-in still shuts the second user out of whatever would use or replace it:
  // restoring the session, listing tenants, preparing an owner and switching tenant.
  check({
      {"another's credential restored", kSecond,
       R"({"type":"recoverSsoSession","requestId":"r","demandCode":"membershipList"})", true},
      {"another's tenants listed", kSecond, R"({"type":"listMyTenants"})", true},
      {"another's sign-in owner", kSecond, R"({"type":"ensureInteractiveOwner","requestId":"r"})",
       true},
      {"another's tenant switch", kSecond, R"({"type":"switchTenant","accountId":"acct"})", true},
      {"one's own credential restored", kFirst,
       R"({"type":"recoverSsoSession","requestId":"r","demandCode":"membershipList"})", false},
      {"one's own tenants listed", kFirst, R"({"type":"listMyTenants"})", false},
  });
  // From here the device is enrolled in acct, which makes a move to acct one within the
  // organisation and a move to other one out of it.
  script([](testing::ScriptedAdapter& a) {
    a.tenant = contract::TenantInfoDTO{"acct", "acme", true};
  });
  check({
      {"a sign-in to the enrolled organisation", kFirst,
       R"({"type":"selectTenant","selectionId":"1","accountId":"acct"})", false},
  });
  // Refused the move that would store it, the first's sign-in can never be stored: it ends at
  // once, whichever move was refused, and holds the second no longer.
  for (const auto* move : {R"({"type":"switchTenant","accountId":"other"})",
                           R"({"type":"selectTenant","selectionId":"1","accountId":"other"})"}) {
    SCOPED_TRACE(move);
    // The end of the previous pass left the state pending, so each pass scripts the completion
    // again before reporting it.
    script([](testing::ScriptedAdapter& a) {
      a.ssoState =
          SsoAttemptState{SsoAttemptState::Completed{"tenantSelectionRequired", "first@example"}};
    });
    t.adapter->report({SignInReport::Kind::completed, "att-1"});
    const auto second =
        R"({"type":"beginSsoAuth","attemptId":"att-s","intent":"profileRegistration"})";
    // Checked before the move, to show that the first's completed sign-in is what holds the second
    // out; the same request succeeds further down once the move has been refused.
    ASSERT_TRUE(refused(as(kSecond, second)));
    EXPECT_TRUE(refused(as(kFirst, move)));
    // The refusal has ended att-1, so even its own user now gets the answer for an unknown
    // attempt.
    EXPECT_EQ(as(kFirst, R"({"type":"getSsoStatus","attemptId":"att-1"})"),
              R"({"type":"error","code":"AuthCancelled","message":"no active SSO attempt for this id"})");
    script([](testing::ScriptedAdapter& a) {
      a.ssoState = SsoAttemptState{SsoAttemptState::PendingUrl{}};
    });
    EXPECT_EQ(as(kSecond, second), ok);
    // The second steps back so that the first can begin att-1 again, which both the next pass and
    // root's cancel after the loop need.
    EXPECT_EQ(as(kSecond, R"({"type":"cancelSso","attemptId":"att-s"})"), ok);
    script([](testing::ScriptedAdapter& a) {
      a.ssoState = SsoAttemptState{SsoAttemptState::PendingUrl{}};
    });
    ASSERT_EQ(
        as(kFirst, R"({"type":"beginSsoAuth","attemptId":"att-1","intent":"profileRegistration"})"),
        ok);
  }

  // Root acts on anyone's; once the first's sign-in is over, the second begins its own.
  EXPECT_EQ(t.send(R"({"type":"cancelSso","attemptId":"att-1"})"), ok);
  // This succeeds because root's cancel has ended the attempt for which another user's begin was
  // refused earlier.
  EXPECT_EQ(
      as(kSecond, R"({"type":"beginSsoAuth","attemptId":"att-3","intent":"profileRegistration"})"),
      ok);

  // The replies show who was refused; the recorded calls show that a refused request also had no
  // effect behind the router.
  const auto calls = t.adapter->recorded();
  for (const auto* untouched : {"beginSsoAuth:att-2", "cancelSecondFactor:7",
                                 "releaseSecondFactor:7", "switchTenant:other",
                                 "selectTenant:other"}) {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), untouched), 0) << untouched;
  }
  // Root's, and one for each refused move.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancelSso:att-1"), 3);
  // Both users sent a proof for step-up 7 with attempt id a, and only the first's was passed on.
  // The same holds for the session recovery counted next.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beginSecondFactorAttempt:7:a"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "recoverSsoSession:membershipList"), 1);
}

// The provider on a channel that root's and a member's requests reach, with the sign-in's scripted
// answers and the record of whose the stored sign-in is.
constexpr uid_t kRoot = 0;
constexpr uid_t kMember = 65534;
// Adds user identities to the fixture. Root's requests use the fixture's own connection, others
// open one as their user; both come back as bare JSON, so the tests can treat them alike.
struct Channel : test::ProviderOnChannel {
  // Other users must be able to reach the socket inside the directory, though not list its
  // contents.
  Channel() { std::filesystem::permissions(dir.path(), std::filesystem::perms(0711)); }
  std::string as(uid_t uid, const std::string& json) {
    if (uid == kRoot) return send(json);
    auto frame = host::ipc::support::call_as(dir / "provider.sock", uid, provider_test::member_gid(),
                                             static_cast<std::uint8_t>(test::FrameKind::message),
                                             "\x01" + json);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return std::string();
    return frame->payload.substr(1);
  }
  bool refused(uid_t uid, const std::string& json) {
    return as(uid, json).starts_with(R"({"type":"error","code":"NotPermitted")");
  }
  // Runs the change with the mutex held, so it must not call back into something that takes the
  // same mutex.
  void script(const std::function<void(ScriptedAdapter&)>& change) {
    std::lock_guard guard(adapter->mutex);
    change(*adapter);
  }
  // Begins `uid`'s sign-in and lets it complete.
  void signIn(uid_t uid, const std::string& attempt) {
    // The pending state is scripted before the begin and the completed state after it, so the
    // attempt goes through both as a real one would. A failed ASSERT in here returns from signIn
    // only; the calling sequence goes on.
    script([](ScriptedAdapter& a) {
      a.ssoOwner = true;
      a.ssoState = SsoAttemptState{SsoAttemptState::PendingUrl{}};
    });
    ASSERT_EQ(as(uid, R"({"type":"beginSsoAuth","attemptId":")" + attempt +
                          R"(","intent":"profileRegistration"})"),
              R"({"type":"ok"})");
    script([](ScriptedAdapter& a) {
      a.ssoState = SsoAttemptState{SsoAttemptState::Completed{"tenantSelectionRequired", "u@x"}};
    });
    // Completes the attempt for the provider but stores nothing: the record of whose sign-in is
    // stored changes only with a later commit or release.
    adapter->report({SignInReport::Kind::completed, attempt});
    ASSERT_NE(as(uid, R"({"type":"getSsoStatus","attemptId":")" + attempt + R"("})").find("u@x"),
              std::string::npos);
  }
  // The user the stored sign-in is recorded as, "" with none.
  std::string owner() {
    // The record is a file holding the uid in decimal, such as 65534. A file that is not there
    // reads as an empty string, which is how the tests see that there is no record.
    std::ifstream in(dir / "sign-in-user");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts exact matches, so the call must be written with its arguments, as in
  // beginSsoAuth:m-new.
  int calls(const std::string& call) {
    auto all = adapter->recorded();
    return static_cast<int>(std::count(all.begin(), all.end(), call));
  }
};

// Whose the stored sign-in is follows the credential the provider stores: a sign-in's user is
// recorded at the tenant commit or second-factor release that stores its credential, not when its
// attempt completes; a refused or failed tenant move changes no one's; another user's sign-in that
// goes on, or completed but not yet stored, is neither replaced nor wiped; sign-out, a reset and a
// new enrolment clear the record.
TEST(ProviderMessageRouter, TheStoredSignInIsTheUsersWhoseCredentialIsStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  // Used as a probe: a member may recover the session only while the stored sign-in is recorded as
  // theirs, so a refusal shows that it is not.
  const std::string recover =
      R"({"type":"recoverSsoSession","requestId":"r","demandCode":"membershipList"})";
  const std::string memberBegins =
      R"({"type":"beginSsoAuth","attemptId":"m-new","intent":"profileRegistration"})";
  // Leaves the provider with the member's credential stored and no attempt alive. Root cancels m1
  // after the store, so later refusals come from the record or from a newer attempt and not from
  // this one.
  auto storedAsMember = [&](Channel& c) {
    c.signIn(kMember, "m1");
    c.adapter->storeCredential();
    ASSERT_EQ(c.owner(), "65534");
    ASSERT_EQ(c.send(R"({"type":"cancelSso","attemptId":"m1"})"), R"({"type":"ok"})");
  };
  // Encodes a fence record that says the device was signed out, wrapped as the data value a
  // configuration holds. The numbers only have to make a valid record.
  auto signedOutFence = [] {
    contract::FenceRecord r;
    r.installationId.fill(3);
    r.installationRevision = 1;
    r.authLogoutGeneration = 2;
    r.activeAuthEpoch = 3;
    r.tombstoneKind = contract::TombstoneKind::signOut;
    auto bytes = r.encode();
    return host::PropertyValue(host::Data{std::string(bytes.begin(), bytes.end())});
  };
  // Makes a sequence for the given kind of move. type is captured by value because the returned
  // function outlives this call; the other captures refer to locals of the test, which live until
  // the sequences have run.
  auto failedMove = [&](const std::string& type) {
    return [&, type](Channel& c) {
      storedAsMember(c);
      // Root's r1 is completed and not stored while the record still names the member, so the live
      // attempt and the stored sign-in belong to different users.
      c.signIn(kRoot, "r1");
      c.script([](ScriptedAdapter& a) {
        a.tenant = contract::TenantInfoDTO{"acct", "acme", true};
        a.tenantOp =
            tl::unexpected(Error{CoreAdapterError{CoreAdapterError::Kind::noActiveSession, {}}});
      });
      // The member's move is refused while root's sign-in waits. That the member still cannot
      // begin afterwards shows that the refusal did not end r1, and the record is still the
      // member's.
      EXPECT_TRUE(c.refused(
          kMember, R"({"type":")" + type + R"(","selectionId":"bogus","accountId":"acct"})"));
      EXPECT_TRUE(c.refused(kMember, memberBegins));
      EXPECT_EQ(c.calls("beginSsoAuth:m-new"), 0);
      EXPECT_EQ(c.owner(), "65534");
    };
  };
  // Makes a sequence that stores the member's sign-in, sets a configuration, starts the provider
  // and expects the record to be gone. The dictionaries are captured by value, since the
  // parameters are gone when the sequence runs.
  auto cleared = [&](host::PropertyDictionary configuration, host::PropertyDictionary start) {
    return [&, configuration, start](Channel& c) {
      storedAsMember(c);
      // The configuration has to be in place before the start that acts on it. The start's own
      // result is dropped on purpose, because the state left behind is what counts.
      ASSERT_TRUE(
          c.call(test::FrameKind::set_configuration, host::encode_dictionary(configuration)));
      (void)c.call(test::FrameKind::start, host::encode_dictionary(start));
      EXPECT_EQ(c.owner(), "");
      // With no record left, the member who owned the sign-in a moment ago has no more claim to it
      // than anyone else.
      EXPECT_TRUE(c.refused(kMember, recover));
    };
  };
  const std::string fenceKey(contract::kFenceConfigurationKey);
  // Each sequence gets its own Channel, so it starts without a record and without an attempt.
  const std::vector<std::pair<const char*, std::function<void(Channel&)>>> sequences{
      {"an attempt that completes is not yet its user's stored sign-in",
       [&](Channel& c) {
         c.signIn(kRoot, "r1");
         c.adapter->storeCredential();
         c.signIn(kMember, "m1");
         // Root's uid remains on record although the member's attempt has completed, because
         // nothing of the member's has been stored.
         EXPECT_EQ(c.owner(), "0");
         // A live attempt of one's own is enough for listing tenants. After the cancel below it is
         // gone, and recovering the session is judged by the record, which names root.
         EXPECT_FALSE(c.refused(kMember, R"({"type":"listMyTenants"})"));
         EXPECT_EQ(c.as(kMember, R"({"type":"cancelSso","attemptId":"m1"})"), R"({"type":"ok"})");
         EXPECT_TRUE(c.refused(kMember, recover));
         c.signIn(kMember, "m2");
         // The same steps as with m1 except for this store, which is what moves the record from 0
         // to 65534.
         c.adapter->storeCredential();
         EXPECT_EQ(c.owner(), "65534");
         EXPECT_FALSE(c.refused(kMember, recover));
       }},
      {"a second-factor release stores the held sign-in for its user",
       [&](Channel& c) {
         c.signIn(kMember, "m1");
         // A hold with step-up id 7 that the orchestrator will let go as released. No tenant move
         // takes place, so the release alone must write the record.
         c.script([](ScriptedAdapter& a) {
           a.stepUp = SecondFactorStepUpStatus{true, "7", "acct", 300, std::nullopt};
           a.release = SecondFactorRelease{SecondFactorRelease::Outcome::released, std::nullopt};
         });
         // Empty both after completing and while held; the release two lines on fills it.
         EXPECT_EQ(c.owner(), "");
         EXPECT_FALSE(c.refused(kMember, R"({"type":"releaseSecondFactor","stepUpId":"7"})"));
         EXPECT_EQ(c.owner(), "65534");
       }},
      {"another's completed sign-in, not yet stored, is neither replaced nor wiped",
       [&](Channel& c) {
         c.signIn(kRoot, "r1");
         EXPECT_TRUE(c.refused(kMember, memberBegins));
         EXPECT_TRUE(c.refused(kMember, R"({"type":"ensureInteractiveOwner","requestId":"r"})"));
         // The refusal came before the orchestrator, so root's attempt was not disturbed by it.
         EXPECT_EQ(c.calls("beginSsoAuth:m-new"), 0);
         c.adapter->storeCredential();
         EXPECT_EQ(c.owner(), "0");
         // Once r1 is stored it no longer waits for anything, and a new attempt cannot wipe it.
         // The stored record being root's does not stop a member from beginning.
         EXPECT_FALSE(c.refused(kMember, memberBegins));
       }},
      {"a failed selectTenant changes no ownership", failedMove("selectTenant")},
      {"a failed reactivateTenant changes no ownership", failedMove("reactivateTenant")},
      {"sign-out clears the record", cleared({{fenceKey, signedOutFence()}}, {})},
      {"a reset clears the record",
       cleared({}, {{"authMode", "true"}, {"resetDeviceSetup", "true"}})},
      {"a new enrolment clears the record", cleared({}, {{"setupKey", "KEY"}})},
  };
  for (const auto& [name, run] : sequences) {
    // Adds the sequence's name to failures raised inside the shared helpers, whose own lines do
    // not tell which sequence was running.
    SCOPED_TRACE(name);
    Channel c;
    run(c);
  }
}

// A sign-out's clean-up still pending is root's (or the setup users') to perform: a member's
// sign-in start is refused naming it, before anything is written, and root's start performs it.
TEST(ProviderMessageRouter, AMembersSignInStartLeavesAPendingSignOutCleanUpToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Channel c;
  // The fence of a device whose sign-out has not finished: the clean-up bits are still pending. It
  // is handed in as configuration, so the member's start meets it as the first start would.
  contract::FenceRecord r;
  r.installationId.fill(3);
  r.installationRevision = 1;
  r.authLogoutGeneration = 2;
  r.activeAuthEpoch = 3;
  r.tombstoneKind = contract::TombstoneKind::reactivationPending;
  r.pendingBits = contract::FencePendingBits::signOutCleanup();
  const auto bytes = r.encode();
  const host::PropertyDictionary configuration{
      {std::string(contract::kFenceConfigurationKey),
       host::Data{std::string(bytes.begin(), bytes.end())}}};
  // Set by root over the fixture's connection; only the start that follows comes from the member.
  ASSERT_TRUE(c.call(test::FrameKind::set_configuration, host::encode_dictionary(configuration)));
  // Taken after the configuration is set, so that the comparison further down covers the member's
  // start and nothing else.
  const auto before = support::state_files(c.dir.path());
  auto started = host::ipc::support::call_as(
      c.dir / "provider.sock", kMember, provider_test::member_gid(),
      static_cast<std::uint8_t>(test::FrameKind::start),
      host::encode_dictionary({{"authMode", "true"}}));
  // The error is read below, which is allowed only when there is no value.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, host::tunnel_host::kSetupChangeRefused);
  EXPECT_NE(started.error().description.find("finish the device's sign-out, whose clean-up is "
                                             "pending"),
            std::string::npos)
      << started.error().description;
  // The refusal must come before any write: a clean-up done in part, or a new claim on file, would
  // show up here.
  EXPECT_EQ(support::state_files(c.dir.path()), before);
  // No session came of the refused start either.
  EXPECT_EQ(c.send(R"({"type":"getStatus"})"),
            R"({"type":"status","status":{"type":"disconnected"}})");
}

// A sign-in attempt's life, walked in orders a member and root may take. Requests reach the
// provider as the host hands them on, from root, a member and a second member; each step is one
// request, one change of the orchestrator's answers, or one report of a commit.
struct Life : test::ProviderOnChannel {
  static constexpr uid_t kOther = 65533;
  // Passes the identity along with the request instead of opening a connection as that user, so
  // tests that use just this need not run as root. The flag beside the uid is true for root alone.
  std::string as(uid_t uid, const std::string& json) { return sendAs({uid, uid == kRoot}, json); }
  void script(const std::function<void(ScriptedAdapter&)>& change) {
    std::lock_guard guard(adapter->mutex);
    change(*adapter);
  }
  std::string owner() {
    std::ifstream in(dir / "sign-in-user");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The refusal a stop of `uid`'s gets, "" when it may go on.
  std::string stopRefusal(uid_t uid) {
    // Shared between this call and the callback: should the answer come after the wait has run
    // out, the promise still exists for it to be set.
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    // Asks whether a stop would be admitted without sending one, so the provider keeps running and
    // the next step of the sequence can follow.
    provider->admit(host::tunnel_host::FrameKind::stop, {uid, false}, {},
                    [answered](std::optional<host::ipc::Error> refusal) {
                      answered->set_value(refusal ? refusal->description : "");
                    });
    // A timeout gives its own text, so it cannot be taken for the empty string that means the stop
    // may go on.
    if (answer.wait_for(test::kWait) != std::future_status::ready) return "(no answer)";
    return answer.get();
  }
};
using Step = std::function<void(Life&)>;

std::string beginJson(const std::string& attempt) {
  return R"({"type":"beginSsoAuth","attemptId":")" + attempt +
         R"(","intent":"profileRegistration"})";
}
// Makes the step that begins an attempt. The lambda copies uid and attempt, because the step is
// kept in a table and run long after this function has returned.
Step begins(uid_t uid, std::string attempt) {
  return [=](Life& l) {
    // Puts back what an earlier step may have changed: an owner is present, the attempt is pending
    // and no session time remains.
    l.script([](ScriptedAdapter& a) {
      a.ssoOwner = true;
      a.ssoState = SsoAttemptState{SsoAttemptState::PendingUrl{}};
      a.remaining.reset();
    });
    ASSERT_EQ(l.as(uid, beginJson(attempt)), R"({"type":"ok"})") << attempt;
  };
}
// Needs the attempt to have been begun by the same user. It changes the orchestrator's answer,
// reports the completion, and has the user read the result, as a client polling the status would.
Step completes(uid_t uid, std::string attempt) {
  return [=](Life& l) {
    l.script([](ScriptedAdapter& a) {
      a.ssoState = SsoAttemptState{SsoAttemptState::Completed{"tenantSelectionRequired", "u@x"}};
    });
    l.adapter->report({SignInReport::Kind::completed, attempt});
    ASSERT_NE(l.as(uid, R"({"type":"getSsoStatus","attemptId":")" + attempt + R"("})").find("u@x"),
              std::string::npos);
  };
}
Step cancels(uid_t uid, std::string attempt) {
  return [=](Life& l) {
    ASSERT_EQ(l.as(uid, R"({"type":"cancelSso","attemptId":")" + attempt + R"("})"),
              R"({"type":"ok"})");
  };
}
// Ends in the orchestrator, which reports it, with no request of its user's to learn of it.
const Step attemptFails = [](Life& l) {
  l.script([](ScriptedAdapter& a) {
    a.ssoState = SsoAttemptState{SsoAttemptState::Failed{"E", "e"}};
  });
  // Reports the end of whichever attempt was begun last, so this step must follow the begins step
  // it is meant for.
  l.adapter->end(l.adapter->attemptBegunLast(), SignInEnd::failed);
};
// The completed sign-in was not put to use within its wait: the orchestrator ends it, and the
// core then reports no session, as it does once one has ended.
const Step sessionExpires = [](Life& l) {
  l.script([](ScriptedAdapter& a) {
    a.ssoState = SsoAttemptState{SsoAttemptState::Failed{"SessionExpired", "e"}};
    a.remaining.reset();
  });
  // The answers are changed before the end is reported, so a provider that asks again on the
  // report already sees the expired state.
  l.adapter->end(l.adapter->attemptBegunLast(), SignInEnd::expired);
};
// Root recovers the stored session. When a member's completed attempt is waiting, this also puts
// an end to it, which the fourth row below relies on.
const Step rootRestores = [](Life& l) {
  l.script([](ScriptedAdapter& a) { a.restoreOutcome = SsoRestoreOutcomeCode::restored; });
  EXPECT_NE(
      l.as(kRoot, R"({"type":"recoverSsoSession","requestId":"r","demandCode":"membershipList"})")
          .find("restored"),
      std::string::npos);
};
// The move stays within the enrolled organisation and succeeds, but nothing is recorded yet:
// whether the credential was stored is reported separately by commitEnds, which therefore has to
// follow.
Step reactivates(uid_t uid) {
  return [=](Life& l) {
    l.script([](ScriptedAdapter& a) {
      a.tenant = contract::TenantInfoDTO{"acct", "acme", true};
      a.tenantOp = std::monostate{};
    });
    EXPECT_EQ(l.as(uid, R"({"type":"reactivateTenant","selectionId":"1","accountId":"acct"})"),
              R"({"type":"ok"})");
  };
}
// The move is refused and holds the sign-in for a second factor.
Step movesIntoAHold(uid_t uid) {
  // The reply is an error although the sign-in lives on. The adapter raises the scripted hold,
  // with step-up id 7, as it refuses the move, so a release, cancel or lapse can come next.
  return [=](Life& l) {
    l.script([](ScriptedAdapter& a) {
      a.tenant = contract::TenantInfoDTO{"acct", "acme", true};
      a.tenantOp =
          tl::unexpected(Error{CoreAdapterError{CoreAdapterError::Kind::noActiveSession, {}}});
      a.holdOnRefusedMove = SecondFactorStepUpStatus{true, "7", "acct", 300, std::nullopt};
    });
    EXPECT_NE(l.as(uid, R"({"type":"reactivateTenant","selectionId":"1","accountId":"acct"})")
                  .find("error"),
              std::string::npos);
  };
}
// Uses the step-up id 7 that movesIntoAHold scripts, and so has to come after that step.
Step releases(uid_t uid) {
  return [=](Life& l) {
    l.script([](ScriptedAdapter& a) {
      a.release = SecondFactorRelease{SecondFactorRelease::Outcome::released, std::nullopt};
    });
    EXPECT_NE(l.as(uid, R"({"type":"releaseSecondFactor","stepUpId":"7"})").find("released"),
              std::string::npos);
  };
}
// Which attempt the hold belonged to is read under the lock, together with clearing the hold; the
// end is reported once script has released the mutex. When root's hold is on a restored sign-in
// there may be no attempt to name, hence the optional.
const Step holdLapses = [](Life& l) {
  std::optional<std::string> held;
  l.script([&](ScriptedAdapter& a) {
    a.stepUp = {};
    held = a.holdAttempt;
  });
  l.adapter->end(held, SignInEnd::expired);
};
// Reports the end of a commit: true when the credential was stored, false when it was not. Either
// way the attempt behind it is over.
Step commitEnds(bool stored) {
  return [=](Life& l) { l.adapter->commit(stored); };
}
// Compares with the recorded uid as text, so "0" is root and "" would mean no record.
Step ownerIs(std::string uid) {
  return [=](Life& l) { EXPECT_EQ(l.owner(), uid); };
}
// The second member's sign-in and stop are refused, naming whose sign-in lives and what it does.
Step otherRefused(std::string whose, std::string phase) {
  // phase is the wording that the refusals share. With "root's" and "is in progress", the stop
  // must say that it would end root's sign-in, which is in progress, and the begin must say that
  // root's sign-in is in progress.
  return [=](Life& l) {
    const auto stop = l.stopRefusal(Life::kOther);
    EXPECT_NE(stop.find("would end " + whose + " sign-in, which " + phase), std::string::npos)
        << stop;
    const auto begin = l.as(Life::kOther, beginJson("o-1"));
    EXPECT_TRUE(begin.starts_with(R"({"type":"error","code":"NotPermitted")")) << begin;
    EXPECT_NE(begin.find(whose + " sign-in " + phase), std::string::npos) << begin;
    // A second-factor request names a hold only where there is one.
    const auto release = l.as(Life::kOther, R"({"type":"releaseSecondFactor","stepUpId":"7"})");
    EXPECT_TRUE(release.starts_with(R"({"type":"error","code":"NotPermitted")")) << release;
    // Both "is held" and "is held for its second factor" choose this branch; the other phases must
    // not bring up a hold at all, as there is none.
    if (phase.starts_with("is held")) {
      EXPECT_NE(release.find("the sign-in held for a second factor was begun by"),
                std::string::npos)
          << release;
    } else {
      EXPECT_EQ(release.find("held"), std::string::npos) << release;
      EXPECT_NE(release.find(whose + " sign-in " + phase), std::string::npos) << release;
    }
  };
}
// Asks through the second member, who owns nothing in these sequences: an empty refusal means that
// no other user's sign-in would be ended by the stop.
const Step nothingLives = [](Life& l) { EXPECT_EQ(l.stopRefusal(Life::kOther), ""); };

// Every order ends the attempt where it ends and releases its user and hold; the stored sign-in
// becomes a user's only when that user's own attempt's credential is stored, and a restore,
// reactivation or second-factor release of the stored sign-in by root leaves it whose it was.
TEST(ProviderMessageRouter, ASignInAttemptLivesUntilItEndsAndOwnsOnlyWhatItStored) {
  // Runs before each row, so the record starts as root's. A row that ends with "0" thus shows that
  // a member's attempt did not take it over, and one that ends with "65534" that it did.
  const Step rootStored[] = {begins(kRoot, "r0"), completes(kRoot, "r0"), commitEnds(true),
                             ownerIs("0")};
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // Read a row from left to right. In the fifth, root restores the stored session and its tenant
  // move is held; the hold lapses without storing anything, the member signs in and reactivates,
  // and the commit changes the record from 0 to 65534. In the seventh, the member's release stores
  // the member's sign-in, and root's later restore, hold and release leave it at 65534, because
  // root began no attempt of its own there. The sixth uses commitEnds(false) to show that a commit
  // which stored nothing still ends the attempt.
  const Row rows[] = {
      {"a member begins and cancels; root restores and reactivates",
       {begins(kMember, "m1"), otherRefused("user 65534's", "is in progress"),
        cancels(kMember, "m1"), nothingLives, rootRestores, reactivates(kRoot), commitEnds(true),
        ownerIs("0"), nothingLives}},
      {"a member's attempt fails unseen; root restores, reactivates, and its hold is released",
       {begins(kMember, "m1"), attemptFails, nothingLives, rootRestores, movesIntoAHold(kRoot),
        otherRefused("root's", "is held for its second factor"), releases(kRoot), ownerIs("0"),
        nothingLives}},
      {"a member's completed sign-in expires; root restores and reactivates",
       {begins(kMember, "m1"), completes(kMember, "m1"),
        otherRefused("user 65534's", "has completed"), sessionExpires, nothingLives, rootRestores,
        reactivates(kRoot), commitEnds(true), ownerIs("0")}},
      {"a member's completed sign-in replaced by root's restore is not what root stores",
       {begins(kMember, "m1"), completes(kMember, "m1"), rootRestores, nothingLives,
        reactivates(kRoot), commitEnds(true), ownerIs("0")}},
      {"root's hold on the restored sign-in lapses; a member's own sign-in is stored as theirs",
       {rootRestores, movesIntoAHold(kRoot), otherRefused("root's", "is held"), holdLapses,
        nothingLives, begins(kMember, "m1"), completes(kMember, "m1"), reactivates(kMember),
        commitEnds(true), ownerIs("65534"), nothingLives}},
      {"root's completed sign-in ends when its commit ends, stored or not",
       {begins(kRoot, "r1"), completes(kRoot, "r1"), otherRefused("root's", "has completed"),
        reactivates(kRoot), commitEnds(false), nothingLives, ownerIs("0"), begins(kMember, "m1"),
        cancels(kMember, "m1"), begins(kRoot, "r2"), completes(kRoot, "r2"), commitEnds(true),
        nothingLives, ownerIs("0")}},
      {"a member's hold on its own sign-in is released: stored as the member's",
       {begins(kMember, "m1"), completes(kMember, "m1"), movesIntoAHold(kMember),
        otherRefused("user 65534's", "is held"), releases(kMember), ownerIs("65534"), nothingLives,
        rootRestores, movesIntoAHold(kRoot), releases(kRoot), ownerIs("65534")}},
      {"a member's cancelled hold releases the sign-in it held",
       {begins(kMember, "m1"), completes(kMember, "m1"), movesIntoAHold(kMember),
        [](Life& l) {
          // Cancelling the hold gives up the sign-in altogether, in contrast to the release above,
          // which stores it: afterwards nothing lives and the record is still root's.
          EXPECT_EQ(l.as(kMember, R"({"type":"cancelSecondFactor","stepUpId":"7"})"),
                    R"({"type":"ok"})");
        },
        nothingLives, ownerIs("0")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new provider for each row; the steps of a row share it, since each builds on the state the
    // last one left.
    Life l;
    for (const auto& step : rootStored) step(l);
    for (const auto& step : row.steps) {
      step(l);
      // An ASSERT inside a step returns only from that step's function, so the loop has to ask for
      // a fatal failure itself. Going on would run steps whose preconditions no longer hold.
      if (::testing::Test::HasFatalFailure()) break;
    }
  }
}

// A member's stop frame is refused while another user's sign-in lives, naming it, and nothing
// stops; once that sign-in has ended the member's stop ends the provider as before.
TEST(ProviderMessageRouter, AMembersStopSparesAnotherUsersSignIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  Life l;
  std::filesystem::permissions(l.dir.path(), std::filesystem::perms(0711));
  // Gives the stop something to stop: the session must be up for its survival to mean anything.
  ASSERT_TRUE(l.call(test::FrameKind::start, host::encode_dictionary({{"authMode", "true"}})));
  begins(kRoot, "r1")(l);
  // Sends a real stop frame as the member, unlike stopRefusal, which only asks for the verdict.
  auto memberStops = [&] {
    return host::ipc::support::call_as(l.dir / "provider.sock", kMember, provider_test::member_gid(),
                                       static_cast<std::uint8_t>(test::FrameKind::stop),
                                       "userInitiated");
  };
  auto refused = memberStops();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, host::tunnel_host::kStopRefused);
  EXPECT_EQ(refused.error().description,
            "the tunnel was not stopped: stopping the tunnel now would end root's sign-in, which "
            "is in progress; try again when it has ended, or ask root");
  // The uid in the error is that of the member who asked, not that of root, whose sign-in is in
  // the way.
  EXPECT_EQ(refused.error().user_info["uid"], "65534");
  // Shows that the refusal came before the adapter was told to stop, with the session still
  // connected.
  EXPECT_EQ(l.adapter->stops, 0);
  EXPECT_EQ(l.host->status(), host::tunnel_host::SessionStatus::connected);

  // Ends the sign-in that stood in the way. The member's identical stop is then accepted.
  cancels(kRoot, "r1")(l);
  EXPECT_TRUE(memberStops());
  // The provider's exit follows the accepted stop after a delay, so this waits up to about ten
  // seconds; the check below also catches a second exit.
  for (int i = 0; i < 2000 && l.exits == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(l.exits, 1);
}

// A member may send back the committed preferences (taken without a commit) but not change
// them; root changes them.
TEST(ProviderMessageRouter, OnlySetupUsersChangeThePreferences) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  constexpr uid_t kMember = 65534;
  test::ProviderOnChannel t;
  std::filesystem::permissions(t.dir.path(), std::filesystem::perms(0711));
  contract::PreferencesSnapshotDTO committed;
  // Differs from the default, so that the default preferences used further down count as a change
  // too.
  committed.committed.blockInbound = true;
  committed.managementUrl = "https://m.example";
  {
    std::lock_guard guard(t.adapter->mutex);
    t.adapter->preferences = committed;
  }
  // Encodes a full set of preferences, as the message has no way to name a single changed setting;
  // the provider has to compare the set with what is committed.
  auto prefs = [&](contract::AdvancedPrefsDTO p) {
    return contract::encodeJson(contract::ProviderMessage::commitPreferences(p));
  };
  auto as_member = [&](const std::string& json) {
    auto frame = host::ipc::support::call_as(t.dir / "provider.sock", kMember, provider_test::member_gid(),
                                             static_cast<std::uint8_t>(test::FrameKind::message),
                                             "\x01" + json);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return std::string();
    return frame->payload.substr(1);
  };
  // Each copy differs from the committed set in one setting, so a refusal must be due to that
  // setting.
  auto firewallOff = committed.committed;
  firewallOff.disableFirewall = true;
  auto sshOn = committed.committed;
  sshOn.serverSshAllowed = true;
  // The third set is all defaults. It turns blockInbound from true to false, so leaving a setting
  // out does not get a member past the rule.
  for (const auto& changed : {firewallOff, sshOn, contract::AdvancedPrefsDTO{}}) {
    const auto reply = as_member(prefs(changed));
    EXPECT_TRUE(reply.starts_with(R"({"type":"error","code":"NotPermitted")")) << reply;
    EXPECT_NE(reply.find("only root"), std::string::npos) << reply;
  }
  // The committed set sent back unchanged gets the ordinary preferences reply. The count below
  // shows that this was answered without a commit.
  EXPECT_NE(as_member(prefs(committed.committed)).find(R"("type":"preferences")"),
            std::string::npos);
  auto calls = t.adapter->recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "commitPreferences"), 0);

  EXPECT_NE(t.send(prefs(firewallOff)).find(R"("type":"preferences")"), std::string::npos);
  calls = t.adapter->recorded();
  // The count was 0 before root's request, so this one commit is root's.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "commitPreferences"), 1);
}

// On a device enrolled with a setup key, a member's sign-in could only move it into the account's
// organisation: its attempt is refused before it begins (and lists, and records, the account's
// organisations); root's begins.
TEST(ProviderMessageRouter, AMembersSignInOfADeviceEnrolledWithASetupKeyIsRefusedBeforeItBegins) {
  test::ProviderOnChannel t;
  {
    std::lock_guard guard(t.adapter->mutex);
    // With an owner present, the member's begin cannot fail for want of a session, and the refusal
    // is due to the setup key alone.
    t.adapter->ssoOwner = true;
    t.adapter->setupKeyEnrolled = true;
  }
  const auto begin = [](const std::string& attempt) {
    return R"({"type":"beginSsoAuth","attemptId":")" + attempt +
           R"(","intent":"profileRegistration"})";
  };
  const auto refused = t.sendAs({65534, false}, begin("member"));
  EXPECT_TRUE(refused.starts_with(R"({"type":"error","code":"NotPermitted")")) << refused;
  EXPECT_NE(refused.find("enrolled with a setup key"), std::string::npos) << refused;
  EXPECT_EQ(t.send(begin("root")), R"({"type":"ok"})");
  // Compares the whole list: the member's attempt left no call behind, and no lookup was made on
  // its account either.
  EXPECT_EQ(t.adapter->recorded(), std::vector<std::string>{"beginSsoAuth:root"});
}


// A member's start of sign-in mode holds the sign-in from that step, but a start no attempt is
// ever begun on (its command line killed, its connection closed) lapses as a begun attempt's
// flow would: it holds the other members out only for that long, then ends.
TEST(ProviderMessageRouter, AMembersSignInStartThatNeverBeginsLapses) {
  support::TempDir folder("start-lapse");
  // Time moves only through advance(), so the lapse is tested without waiting and to the second.
  auto clock = std::make_shared<async::ManualClock>();
  // Both members' access objects share these claims, as two connections to one provider would; the
  // claims keep their state in the temporary folder.
  auto claims = std::make_shared<SignInClaims>(ProviderFenceConsumer::ContainerDirectory{},
                                               [path = folder.path()] { return path; }, clock);
  constexpr uid_t kOther = 65533;
  const ProviderMessageRouter::Access member{{kMember, false}, claims};
  const ProviderMessageRouter::Access other{{kOther, false}, claims};
  std::optional<std::uint64_t> claimed;
  // No refusal comes back, and claimed is filled to show that the start now holds the sign-in for
  // this member.
  ASSERT_FALSE(ProviderMessageRouter::startRefusalNow(member, true, claimed));
  ASSERT_TRUE(claimed);
  // Four minutes are still within the lapse. The further minute and second below make 5 min 1 s,
  // which is past it.
  clock->advance(4min);
  // Within the lapse: the other member's stop, start and begin are refused, naming whose.
  auto refusal = ProviderMessageRouter::stopRefusalNow(other);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("is in progress"), std::string::npos) << *refusal;
  EXPECT_TRUE(ProviderMessageRouter::startRefusalNow(other, true, claimed));
  // The claim also shuts out an attempt begun directly, not just starts and stops.
  EXPECT_FALSE(claims->begin(kOther, "o-1"));
  clock->advance(1min + 1s);
  // Lapsed: nothing of it holds the other member.
  EXPECT_FALSE(claims->live());
  // The stop is asked about before the other member's start on the next line, which makes a claim
  // of its own.
  EXPECT_FALSE(ProviderMessageRouter::stopRefusalNow(other));
  EXPECT_FALSE(ProviderMessageRouter::startRefusalNow(other, true, claimed));
  ASSERT_TRUE(claimed);
  // The other member's own start is its own claim, lapsing afresh from its own step.
  clock->advance(4min);
  // Four minutes after the other member's start, nine since the first one: the stop is refused
  // only if the lapse is counted from the newer claim.
  EXPECT_TRUE(ProviderMessageRouter::stopRefusalNow(member));
  // A begun attempt is the flow's to end: the start's lapse no longer applies.
  EXPECT_TRUE(claims->begin(kOther, "o-1"));
  // Fourteen minutes after the other member's start, far past the point where a start without an
  // attempt lapsed earlier, and the first member is still refused.
  clock->advance(10min);
  EXPECT_TRUE(ProviderMessageRouter::stopRefusalNow(member));
}

}  // namespace
}  // namespace orvane::provider
