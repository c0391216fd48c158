/*
 * Follows requests from TunnelCoreClient through VPNManager to the provider and back: whether a
 * request may be sent in the current tunnel state, how long it may wait, which replies are
 * accepted and which error the caller sees. FakeVpnService plays the platform; tests set its
 * status, reply mode and replier and then look at the messages it recorded. Time comes from the
 * fixture's clock, so an operation started with spawn() moves on when the test calls advance() or
 * poll(), while run() returns the finished result. Limits are checked by stopping just before and
 * just after them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/vpn/provider_message_client.h"
#include "app/vpn/tunnel_core_client.h"
#include "tests/app/vpn/vpn_fixture.h"

namespace orvane::app::testing {
namespace {

using namespace std::chrono_literals;
using contract::ProviderMessage;
using contract::ProviderReply;
using contract::TunnelState;
using Mode = FakeVpnService::ReplyMode;

// Throws on text that is not JSON or has no type, so it suits the messages the client encoded and
// not arbitrary replies.
std::string typeOf(const std::string& bytes) {
  return nlohmann::json::parse(bytes).at("type").get<std::string>();
}

// ---- send decision ----

TEST(SendDecision, ColdProviderRules) {
  using D = VPNManager::SendDecision;
  auto decide = [](Status s, const ProviderMessage& m, std::optional<std::uint64_t> limit) {
    return VPNManager::sendDecision(s, m, limit);
  };
  // Waiting for the sign-in result has a ceiling of 335 s on a stopped provider. A caller's 330 s
  // is below it and stays, no limit becomes 335 s, and 400 s is cut to 335 s.
  auto await = ProviderMessage::awaitSsoResult("a");
  EXPECT_EQ(*decide(Status::disconnected, await, 330'000'000'000), (D{330'000'000'000, true}));
  EXPECT_EQ(*decide(Status::disconnected, await, std::nullopt), (D{335'000'000'000, true}));
  EXPECT_EQ(*decide(Status::disconnected, await, 400'000'000'000), (D{335'000'000'000, true}));
  // Without a limit from the caller, each kind of message has its own: 15 s for the probe, 45 s
  // for the tenant list and 10 s for keeping alive. The second field is true for these sends to a
  // stopped provider.
  EXPECT_EQ(*decide(Status::disconnected, ProviderMessage::probeSso(), std::nullopt),
            (D{15'000'000'000, true}));
  EXPECT_EQ(*decide(Status::disconnected, ProviderMessage::listMyTenants(), std::nullopt),
            (D{45'000'000'000, true}));
  EXPECT_EQ(*decide(Status::disconnected, ProviderMessage::keepAlive(), std::nullopt),
            (D{10'000'000'000, true}));
  // Asking for the status is no reason to start a stopped provider, so it is refused. An invalid
  // configuration refuses even the probe, which a merely disconnected tunnel accepts.
  auto refused = decide(Status::disconnected, ProviderMessage::getStatus(), std::nullopt);
  EXPECT_EQ(std::get<VPNManagerError>(refused.error()), VPNManagerError::tunnelNotRunning);
  auto invalid = decide(Status::invalid, ProviderMessage::probeSso(), std::nullopt);
  EXPECT_EQ(std::get<VPNManagerError>(invalid.error()), VPNManagerError::notConfigured);
  // In these four states the caller's limit passes through unchanged: none stays none and 7 ns
  // stays 7 ns, without the ceiling used above.
  for (auto s : {Status::connecting, Status::connected, Status::reasserting, Status::disconnecting}) {
    EXPECT_EQ(*decide(s, ProviderMessage::getStatus(), std::nullopt), (D{std::nullopt, false}));
    EXPECT_EQ(*decide(s, await, 7), (D{7, false}));
  }
}

// ---- sends through the manager ----

class ProviderMessages : public VpnFixture {
 protected:
  // Each test starts connected; those about a stopped provider change status_value themselves.
  void SetUp() override { installCanonical(Status::connected); }
  // Initialised while the fixture is constructed, which is before SetUp, so manager has to be
  // ready by the end of VpnFixture's constructor.
  std::shared_ptr<TunnelCoreClient> client = std::make_shared<TunnelCoreClient>(manager);
};

TEST_F(ProviderMessages, ChannelFailuresMapToTheClientsErrors) {
  // The setup of a row makes one departure from a connected, answering service, and expected is
  // the complete error the client must return for it.
  struct Row {
    const char* name;
    std::function<void()> setup;
    AppError expected;
  };
  // The rows show which errors the client translates. A stopped tunnel, a missing configuration
  // and the provider's own error codes become CoreClientError cases, whereas an empty reply, a
  // missing session and a platform refusal reach the caller as the manager reported them.
  const Row rows[] = {
      {"cold refusal", [&] { service->status_value = Status::disconnected; },
       CoreClientError(CoreClientError::Case::tunnelNotRunning)},
      {"invalid", [&] { service->status_value = Status::invalid; },
       CoreClientError(CoreClientError::Case::notConfigured)},
      {"empty warm", [&] { service->reply_mode = Mode::empty; }, VPNManagerError::emptyProviderResponse},
      {"error reply", [&] { service->replier = [](auto&) { return R"({"type":"error","code":"Busy","message":"x"})"; }; },
       CoreClientError(CoreClientError::Case::busy)},
      {"timeout code", [&] { service->replier = [](auto&) { return R"({"type":"error","code":"IpcTimeout","message":"x"})"; }; },
       CoreClientError(CoreClientError::Case::requestTimedOut)},
      {"wrong kind", [&] { service->replier = [](auto&) { return R"({"type":"ok"})"; }; },
       CoreClientError(CoreClientError::Case::unexpectedResponse)},
      {"platform refusal", [&] { service->send_refusal = platformError("NEVPNErrorDomain", 3); },
       platformError("NEVPNErrorDomain", 3)},
      {"no session", [&] { service->provider_session = false; }, VPNManagerError::sessionUnavailable},
  };
  for (const auto& row : rows) {
    // Restores every setting that a row may have changed, since the service lives through the
    // whole loop and a leftover would decide the next row.
    service->status_value = Status::connected;
    service->reply_mode = Mode::answer;
    service->replier = nullptr;
    service->send_refusal.reset();
    service->provider_session = true;
    row.setup();
    auto sent = service->messages.size();
    auto r = run(client->status());
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.expected) << row.name;
    if (std::string(row.name) == "cold refusal") {
      // The refusal is decided before anything is sent, so the stopped provider is not started by
      // accident.
      EXPECT_EQ(service->messages.size(), sent);
    }
  }
  // The last row turned the session off, and the loop restores it only at the start of a row.
  service->provider_session = true;
  // Returns the message of a decoding failure. std::get throws if the error is of another type, so
  // the helper also checks that broken replies surface as DecodeError.
  auto bad = [&](const char* bytes) {
    service->replier = [bytes](auto&) { return bytes; };
    auto r = run(client->status());
    return r ? std::string("ok") : std::string(std::get<contract::DecodeError>(r.error()).message());
  };
  EXPECT_NE(bad("{"), "ok");
  EXPECT_NE(bad(R"({"type":"nonsense"})"), "ok");
}

TEST_F(ProviderMessages, EmptyColdReplyMeansTheExtensionExited) {
  // The table above gets emptyProviderResponse for the same empty reply while connected. Here the
  // provider had to be started for the request, so the silence is reported as extensionExited.
  service->status_value = Status::disconnected;
  service->reply_mode = Mode::empty;
  auto r = run(client->probeSso());
  EXPECT_EQ(std::get<CoreClientError>(r.error()), CoreClientError(CoreClientError::Case::extensionExited));
  // The manager makes this distinction itself; the client call above only translates its error.
  auto raw = run(manager->sendReply(ProviderMessage::probeSso(), std::nullopt));
  EXPECT_EQ(std::get<VPNManagerError>(raw.error()), VPNManagerError::extensionExited);
}

TEST_F(ProviderMessages, TimedRequestsEndAtTheirLimitAndLateRepliesAreDropped) {
  // In this mode the service holds its answer back until answer_late, so the clock decides what
  // happens first.
  service->reply_mode = Mode::late;
  auto diagnostics = spawn(client->diagnostics());
  // 2.9 s is too early and 3.1 s is late enough, which brackets a limit of 3 s for diagnostics.
  advance(2900ms);
  EXPECT_FALSE(diagnostics->done());
  advance(200ms);
  ASSERT_TRUE(diagnostics->done());
  EXPECT_EQ(std::get<CoreClientError>((*diagnostics)->error()),
            CoreClientError(CoreClientError::Case::requestTimedOut));
  EXPECT_TRUE(service->answer_late(R"({"type":"ok"})"));  // dropped, no second result
  poll();
  // Untimed while connected: waits as long as the provider takes, whatever the caller does.
  boost::asio::cancellation_signal cancel;
  auto status = spawn(client->status(), &cancel);
  // The signal must have no effect here: the request is still open ten seconds later and then
  // completes with the real reply.
  cancel.emit(boost::asio::cancellation_type::all);
  advance(10s, 1s);
  EXPECT_FALSE(status->done());
  service->answer_late(contract::encodeJson(ProviderReply::status(TunnelState::offline())));
  poll();
  ASSERT_TRUE(status->done());
  EXPECT_EQ(**status, TunnelState::offline());
  EXPECT_EQ(clock->pending(), 0u);  // no timer left behind
}

TEST_F(ProviderMessages, CancellingATimedRequestFailsItAtOnceAsIpcCancelled) {
  service->reply_mode = Mode::never;
  boost::asio::cancellation_signal cancel;
  // Unlike the status request above, this one has a time limit, and such a request does react to
  // cancellation. It ends without the clock being advanced, and its timer must go with it.
  auto release = spawn(client->releaseSecondFactor("s"), &cancel);
  EXPECT_FALSE(release->done());
  cancel.emit(boost::asio::cancellation_type::all);
  poll();
  ASSERT_TRUE(release->done());
  auto error = std::get<CoreClientError>((*release)->error());
  EXPECT_EQ(error.errorDescription(), "Extension error IpcCancelled: The request was cancelled.");
  EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(ProviderMessages, RepliesLargerThanTheContractDefaultDecode) {
  contract::PeerSnapshot snapshot;
  // Enough peers to push the reply over 1 MiB, which the assertion below confirms before the
  // decoding is tried. Dividing by 250 keeps the address octets valid: peer 4999 gets
  // 100.64.19.249.
  for (int i = 0; i < 5000; ++i) {
    contract::Peer p;
    p.publicKey = "peer-public-key-" + std::to_string(i) + std::string(24, 'k');
    p.ip = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    p.fqdn = "peer-" + std::to_string(i) + ".orvane.example";
    p.routedNetworks = {"100.65.0.0/16", "100.66.0.0/16"};
    snapshot.peers.push_back(std::move(p));
  }
  auto bytes = contract::encodeJson(ProviderReply::peerSnapshot(snapshot));
  ASSERT_GT(bytes.size(), std::size_t{1} << 20);
  service->replier = [&](auto&) { return bytes; };
  auto r = run(client->peers());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 5000u);
  // The padding alone is as long as the limit, so together with the JSON around it the reply is
  // too large and must be refused.
  std::string huge = R"({"type":"ok","pad":")" + std::string(kMaxReplyBytes, 'x') + "\"}";
  EXPECT_FALSE(decodeProviderReply(huge));
}

TEST_F(ProviderMessages, ReadinessWaitsForAReachableProvider) {
  int calls = 0;
  auto notRunning = [&]() -> Async<TunnelState> {
    ++calls;
    co_return fail(CoreClientError(CoreClientError::Case::tunnelNotRunning));
  };
  auto start = clock->now();
  // The result of the wait is a plain true or false; running out of time gives false, not an
  // error.
  auto never = spawn(IPCReadiness::wait(notRunning, IPCReadiness::defaultStepNanoseconds,
                                        IPCReadiness::defaultTimeoutNanoseconds, clock));
  advance(6s, 100ms);
  ASSERT_TRUE(never->done());
  EXPECT_FALSE(**never);
  EXPECT_GE(clock->now() - start, 5s);
  // The first call is made at once and ten more follow at half-second steps up to 5 s. Further
  // clock advances add none.
  EXPECT_EQ(calls, 11);
  // unexpectedResponse is still an answer, so it proves that the provider can be reached.
  // Readiness does not ask whether the reply was useful.
  auto other = [&]() -> Async<TunnelState> {
    co_return fail(CoreClientError(CoreClientError::Case::unexpectedResponse));
  };
  EXPECT_TRUE(run(IPCReadiness::wait(other, 500'000'000, 5'000'000'000, clock)));
  // The first attempt fails and the second finds the tunnel connecting, which is enough: the
  // tunnel need not be connected.
  int tries = 0;
  auto second = [&]() -> Async<TunnelState> {
    if (tries++ == 0) co_return fail(CoreClientError(CoreClientError::Case::tunnelNotRunning));
    co_return TunnelState::connecting();
  };
  EXPECT_TRUE(run(IPCReadiness::wait(second, 500'000'000, 5'000'000'000, clock)));
  boost::asio::cancellation_signal cancel;
  // Cancelling ends the wait early with false, the same value as a timeout, so callers have no
  // extra error to handle.
  auto cancelled = spawn(IPCReadiness::wait(notRunning, 500'000'000, 5'000'000'000, clock), &cancel);
  cancel.emit(boost::asio::cancellation_type::all);
  poll();
  ASSERT_TRUE(cancelled->done());
  EXPECT_FALSE(**cancelled);
}

// Every operation of the provider-backed client: the request it sends, the reply it accepts,
// and that a reply of another kind is refused (or, for the operations that take any reply, not).
TEST_F(ProviderMessages, ConformanceCorpusThroughAllOperations) {
  using namespace contract;
  // These two replies serve twice: as the accepted answer of some rows and as the wrong kind for
  // the others.
  auto ok = encodeJson(ProviderReply::ok());
  auto statusReply = encodeJson(ProviderReply::status(TunnelState::connecting()));
  auto prefs = encodeJson(ProviderReply::preferences(PreferencesSnapshotDTO{}));
  auto receipt = encodeJson(ProviderReply(SelectionReceiptDTO::clean()));
  Uuid id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  TenantTransitionStatusSnapshot running(id, TenantTransitionPhase::running, {}, std::nullopt,
                                         std::nullopt, false, std::nullopt, std::nullopt);
  auto code = *SecondFactorCodeDTO::make("123456");
  auto credential = *SecondFactorCredentialDTO::make("{}");
  TenantTransitionStartMessage start{TenantTransitionRequest{id, std::nullopt, std::nullopt, "acct", {}, {}, std::nullopt}};

  using Call = std::function<Async<void>()>;
  // Wraps an operation of any result type into one that yields just success or the error, so that
  // all rows fit one table. The inner lambda is a coroutine and reads op from its closure, so the
  // Call must outlive the operation it returns; the rows vector sees to that.
  auto drop = [](auto op) -> Call {
    return [op]() -> Async<void> {
      auto pending = op();
      auto r = co_await std::move(pending);
      if (!r) co_return fail(r.error());
      co_return Result<void>{};
    };
  };
  // type is the message the provider must receive, and reply is an answer the operation accepts.
  // anyReply marks operations that succeed whatever kind of reply arrives.
  struct Row {
    const char* type;
    Call call;
    std::string reply;
    bool anyReply = false;
  };
  auto& c = *client;
  // The type does not identify a row. peers and peerSnapshot both send getPeers, proveSecurityKey
  // sends proveSecondFactor, and awaitSsoResult sends getSsoStatus instead of a message of its own
  // name. The lambdas capture the locals above by reference, so the rows must not outlive this
  // test.
  std::vector<Row> rows = {
      {"getStatus", drop([&] { return c.status(); }), statusReply},
      {"getPeers", drop([&] { return c.peers(); }), encodeJson(ProviderReply::peerSnapshot({}))},
      {"getPeers", drop([&] { return c.peerSnapshot(); }), encodeJson(ProviderReply::peerSnapshot({}))},
      {"getPeerSessionSnapshot", drop([&] { return c.peerSessionSnapshot(); }),
       encodeJson(ProviderReply::peerSessionSnapshot({}))},
      {"getNetworks", drop([&] { return c.networks(); }), encodeJson(ProviderReply::networks({}))},
      {"setLogLevel", [&] { return c.setLogLevel("debug"); }, ok},
      {"getMemoryStats", drop([&] { return c.memoryStats(); }), encodeJson(ProviderReply::memoryStats({}))},
      {"diagnostics", drop([&] { return c.diagnostics(); }), encodeJson(ProviderReply::diagnostics({}))},
      {"getPreferences", drop([&] { return c.getPreferences(); }), prefs},
      {"commitPreferences", drop([&] { return c.commitPreferences({}); }), prefs},
      {"setPreSharedKey", drop([&] { return c.setPreSharedKey(secret::String("psk")); }), prefs},
      {"clearPreSharedKey", drop([&] { return c.clearPreSharedKey(); }), prefs},
      {"selectNetworks", drop([&] { return c.selectNetworks({"a"}, true); }), receipt},
      {"deselectNetworks", drop([&] { return c.deselectNetworks({"a"}); }), receipt},
      {"selectAllNetworks", drop([&] { return c.selectAllNetworks(); }), receipt},
      {"deselectAllNetworks", drop([&] { return c.deselectAllNetworks(); }), receipt},
      {"probeSso", drop([&] { return c.probeSso(); }), encodeJson(ProviderReply::ssoCapability(true))},
      {"beginSsoAuth", drop([&] { return c.beginSsoAuth("a", SsoStartIntent::profileRegistration); }),
       encodeJson(ProviderReply::authorizationUrl("https://idp.example/authorize"))},
      {"getSsoStatus", drop([&] { return c.awaitSsoResult("a"); }),
       encodeJson(ProviderReply::ssoCompletion({}))},
      {"cancelSso", [&] { return c.cancelSso("a"); }, statusReply, true},
      {"resetSso", [&] { return c.resetSso(); }, statusReply, true},
      {"authenticateSso", drop([&] { return c.authenticateSso(); }),
       encodeJson(ProviderReply::ssoIdentity({"user@example.com"}))},
      {"listMyTenants", drop([&] { return c.listMyTenants(); }),
       encodeJson(ProviderReply::tenantChoices("sel", {}, std::nullopt))},
      {"startTenantTransition", drop([&] { return c.startTenantTransition(start); }),
       encodeJson(ProviderReply(TenantTransitionStartReply{running}))},
      {"tenantTransitionStatus", drop([&] { return c.tenantTransitionStatus({id}); }),
       encodeJson(ProviderReply(TenantTransitionStatusReply{}))},
      {"cancelTenantTransition", drop([&] { return c.cancelTenantTransition({id}); }),
       encodeJson(ProviderReply(*TenantTransitionCancelReply::make(TenantTransitionCancelReceipt::notFound, std::nullopt)))},
      {"reconcileTenantTransition", drop([&] { return c.reconcileTenantTransition({id, std::nullopt}); }),
       encodeJson(ProviderReply(TenantTransitionReconcileReply{}))},
      {"forgetTenant", [&] { return c.forgetTenant("acct"); }, ok},
      {"clearSsoSession", [&] { return c.clearSsoSession(); }, ok},
      {"clearSsoSession", drop([&] { return c.clearSsoSessionAcknowledged(); }),
       encodeJson(ProviderReply::ssoClearOutcome(SsoClearAck::noOwner))},
      {"clearSsoSessionIfCurrent", drop([&] { return c.clearSsoSessionIfCurrent("sel"); }), ok},
      {"keepAlive", [&] { return c.keepAlive(); }, ok},
      {"ssoSessionRemainingSeconds", drop([&] { return c.ssoSessionRemainingSeconds(); }),
       encodeJson(ProviderReply::remainingSeconds(12))},
      {"currentTenant", drop([&] { return c.currentTenant(); }),
       encodeJson(ProviderReply::currentTenant(std::nullopt))},
      {"inspectSelectionMigration", drop([&] { return c.inspectSelectionMigration(); }),
       encodeJson(ProviderReply(SelectionMigrationInspectionDTO{}))},
      {"resolveSelectionMigration",
       [&] { return c.resolveSelectionMigration("i", SelectionMigrationChoiceDTO::keepCanonical()); }, ok},
      {"getSecondFactorStepUp", drop([&] { return c.secondFactorStepUp(); }),
       encodeJson(ProviderReply(SecondFactorStepUpDTO::nothingHeld()))},
      {"proveSecondFactor", [&] { return c.proveSecondFactor("s", "a", SecondFactorMethodDTO::totp, code); }, ok},
      {"sendSecondFactorCode", [&] { return c.sendSecondFactorCode("s", "a"); }, ok},
      {"cancelSecondFactor", [&] { return c.cancelSecondFactor("s"); }, ok},
      {"proveSecondFactor", [&] { return c.proveSecurityKey("s", "a", credential); }, ok},
      {"listSecondFactors", [&] { return c.listSecondFactors("s", "a"); }, ok},
      {"startSecondFactorEnrolment",
       [&] { return c.startSecondFactorEnrolment("s", "a", SecondFactorMethodDTO::otpEmail); }, ok},
      {"confirmTotpEnrolment", [&] { return c.confirmTotpEnrolment("s", "a", code); }, ok},
      {"confirmSecurityKeyEnrolment",
       [&] { return c.confirmSecurityKeyEnrolment("s", "a", "r", credential, "key", {"usb"}); }, ok},
      {"sendVerificationEmail", [&] { return c.sendVerificationEmail("s", "a"); }, ok},
      {"challengeSecurityKey", [&] { return c.challengeSecurityKey("s", "a"); }, ok},
      {"releaseSecondFactor", drop([&] { return c.releaseSecondFactor("s"); }),
       encodeJson(ProviderReply(SecondFactorReleaseDTO{SecondFactorReleaseOutcomeDTO::released, std::nullopt, true}))},
      {"selectTenant", [&] { return c.selectTenant("7", "acct"); }, ok},
      {"reactivateTenant", [&] { return c.reactivateTenant("7", "acct"); }, ok},
      {"switchTenant", [&] { return c.switchTenant("acct"); }, ok},
  };
  // The protocol's 48 and the provider's three tenant moves.
  ASSERT_EQ(rows.size(), 51u);
  for (const auto& row : rows) {
    service->replier = [&](auto&) { return row.reply; };
    auto sent = service->messages.size();
    auto r = run(row.call());
    EXPECT_TRUE(r) << row.type << ": " << (r ? "" : describe(r.error()));
    // One call sends exactly one message. An operation that repeated its request or added a second
    // one would fail here.
    ASSERT_EQ(service->messages.size(), sent + 1) << row.type;
    EXPECT_EQ(typeOf(service->messages.back()), row.type);
    // Another kind of reply.
    auto wrong = row.reply == statusReply ? ok : statusReply;
    // Status serves as the wrong kind, except for rows that accept status, which get ok instead.
    // For cancelSso and resetSso this shows that the kind of reply does not matter.
    service->replier = [&](auto&) { return wrong; };
    auto refused = run(row.call());
    if (row.anyReply || (wrong == ok && row.reply != ok && std::string(row.type).starts_with("clearSsoSession"))) {
      EXPECT_TRUE(refused) << row.type;
    } else {
      ASSERT_FALSE(refused) << row.type;
      EXPECT_EQ(refused.error(), AppError(CoreClientError(CoreClientError::Case::unexpectedResponse))) << row.type;
    }
  }
}

// The tenant moves restart the datapath: never sent to a stopped provider, waited on for the
// tenant transition's reply limit, and the provider's refusal comes back as its own error.
TEST_F(ProviderMessages, TenantMovesAreWarmOnlyAndWaitTheTransitionLimit) {
  service->status_value = Status::disconnected;
  auto cold = run(client->switchTenant("acct"));
  EXPECT_EQ(cold.error(), AppError(CoreClientError(CoreClientError::Case::tunnelNotRunning)));
  // Nothing was sent at all, so the refusal came from this side and the provider was not started.
  EXPECT_TRUE(service->messages.empty());

  service->status_value = Status::connected;
  service->reply_mode = Mode::late;
  auto select = spawn(client->selectTenant("42", "acct"));
  // Still waiting after 59 s and finished after 61 s, which brackets a limit of one minute.
  advance(59s, 1s);
  EXPECT_FALSE(select->done());
  advance(2s, 1s);
  ASSERT_TRUE(select->done());
  EXPECT_EQ((*select)->error(), AppError(CoreClientError(CoreClientError::Case::requestTimedOut)));
  // Compares parsed JSON, so the key order is free. The selection ID must travel as the text "42"
  // and not as a number.
  EXPECT_EQ(nlohmann::json::parse(service->messages.back()),
            nlohmann::json::parse(R"({"type":"selectTenant","selectionId":"42","accountId":"acct"})"));

  service->reply_mode = Mode::answer;
  // The provider's code has to come back as the notEnrolled case, so that a caller can tell this
  // refusal from a failure to reach the provider.
  service->replier = [](auto&) {
    return R"({"type":"error","code":"NotEnrolled","message":"The organisation is not enrolled."})";
  };
  auto refused = run(client->reactivateTenant("42", "acct"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError(CoreClientError(CoreClientError::Case::notEnrolled)));
}

TEST_F(ProviderMessages, BrowserSignInPollsTheAttemptsStatus) {
  const std::string pending = R"({"type":"ssoStatus","state":"pendingUrl"})";
  const std::string url = R"({"type":"ssoStatus","state":"awaitingCallback","url":"https://idp.example/a"})";
  const std::string done = R"({"type":"ssoCompletion","kind":"ordinaryLogin"})";
  std::vector<std::string> script;
  // Answers the start request with ok and takes the status replies from the script one at a time.
  // Once the script is empty it keeps answering pending, so a test that clears the script gets an
  // attempt that never finishes.
  service->replier = [&](const std::string& bytes) -> std::optional<std::string> {
    if (typeOf(bytes) == "beginSsoAuth") return R"({"type":"ok"})";
    if (script.empty()) return pending;
    auto next = script.front();
    script.erase(script.begin());
    return next;
  };
  // The first status request follows the start at once, the others half a second apart. The URL,
  // as the third reply, arrives at 1 s, hence the checks at 0.9 s and 1.1 s.
  script = {pending, pending, url};
  auto begin = spawn(client->beginSsoAuth("a1", contract::SsoStartIntent::profileRegistration));
  advance(900ms);
  EXPECT_FALSE(begin->done());
  advance(200ms);
  ASSERT_TRUE(begin->done());
  EXPECT_EQ(**begin, contract::BeginSsoAuthResult::authorizationUrl("https://idp.example/a"));
  std::vector<std::string> types;
  for (const auto& m : service->messages) types.push_back(typeOf(m));
  // The start request goes out once and is not repeated between polls, which could begin the
  // attempt anew.
  EXPECT_EQ(types, (std::vector<std::string>{"beginSsoAuth", "getSsoStatus", "getSsoStatus", "getSsoStatus"}));

  // The result: the URL is no end, a completion is; the provider's own wait is never asked for.
  script = {url, pending, done};
  auto result = spawn(client->awaitSsoResult("a1"));
  advance(1100ms);
  ASSERT_TRUE(result->done());
  EXPECT_EQ((*result)->value().kind, contract::SsoAuthCompletionKind::ordinaryLogin);
  // The list covers everything since the start of the test, so neither of the two calls may have
  // used that message.
  for (const auto& m : service->messages) EXPECT_NE(typeOf(m), "awaitSsoResult");

  // Time limits: 45 s for the URL, 330 s for the result.
  script.clear();
  auto urlTimeout = spawn(client->beginSsoAuth("a2", contract::SsoStartIntent::profileRegistration));
  // With the script empty, only the limit can end the attempt. The checks at 44 s and 46 s bracket
  // it, and the result is checked in the same way at 329 s and 331 s.
  advance(44s, 500ms);
  EXPECT_FALSE(urlTimeout->done());
  advance(2s, 500ms);
  ASSERT_TRUE(urlTimeout->done());
  // The two waits end with different codes, so a caller can see whether the URL or the completion
  // failed to arrive.
  EXPECT_EQ(*std::get<CoreClientError>((*urlTimeout)->error()).providerCode(), "AuthUrlTimeout");
  auto resultTimeout = spawn(client->awaitSsoResult("a2"));
  advance(329s, 500ms);
  EXPECT_FALSE(resultTimeout->done());
  advance(2s, 500ms);
  ASSERT_TRUE(resultTimeout->done());
  EXPECT_EQ(*std::get<CoreClientError>((*resultTimeout)->error()).providerCode(), "SsoResultTimeout");

  // Cancelling the caller ends the poll.
  boost::asio::cancellation_signal cancel;
  auto cancelled = spawn(client->awaitSsoResult("a3"), &cancel);
  // Lets some polls pass first, so that the cancellation hits an attempt that is waiting for its
  // next poll and not one that has just begun.
  advance(600ms);
  cancel.emit(boost::asio::cancellation_type::all);
  poll();
  ASSERT_TRUE(cancelled->done());
  EXPECT_EQ(*std::get<CoreClientError>((*cancelled)->error()).providerCode(), "IpcCancelled");
  // An error status ends it at once.
  script = {R"({"type":"error","code":"AuthCancelled","message":"gone"})"};
  // run() suffices because the error is the reply to the first status request, so no poll interval
  // has to pass.
  auto ended = run(client->awaitSsoResult("a4"));
  EXPECT_EQ(*std::get<CoreClientError>(ended.error()).providerCode(), "AuthCancelled");
}

TEST_F(ProviderMessages, ClearOutcomesAndOkFoldedReplies) {
  // Sets the answer of the service to a clear outcome. The replier holds its own copy of the
  // bytes, because it is called after this helper has returned.
  auto reply = [&](contract::SsoClearAck ack) {
    auto bytes = contract::encodeJson(ProviderReply::ssoClearOutcome(ack));
    service->replier = [bytes](auto&) { return bytes; };
  };
  // The three clearing calls treat the outcome differently. The plain one turns superseded into a
  // busy error, the acknowledged one returns even failed as a value, and clearSsoSessionIfCurrent
  // does not accept this kind of reply.
  reply(contract::SsoClearAck::superseded);
  EXPECT_EQ(std::get<CoreClientError>(run(client->clearSsoSession()).error()),
            CoreClientError(CoreClientError::Case::busy));
  reply(contract::SsoClearAck::failed);
  EXPECT_EQ(*run(client->clearSsoSessionAcknowledged()), contract::SsoClearAck::failed);
  EXPECT_EQ(std::get<CoreClientError>(run(client->clearSsoSessionIfCurrent("s")).error()),
            CoreClientError(CoreClientError::Case::unexpectedResponse));
  // Diagnostics and memory replies fold into "ok" for the operations that want "ok".
  auto diag = contract::encodeJson(ProviderReply::diagnostics({}));
  service->replier = [&](auto&) { return diag; };
  EXPECT_TRUE(run(client->keepAlive()));
  // A peer-session snapshot answers a status request with its tunnel state.
  contract::PeerSessionSnapshot snapshot;
  snapshot.tunnelState = TunnelState::offline();
  auto bytes = contract::encodeJson(ProviderReply::peerSessionSnapshot(snapshot));
  service->replier = [&](auto&) { return bytes; };
  EXPECT_EQ(*run(client->status()), TunnelState::offline());
}

}  // namespace
}  // namespace orvane::app::testing
