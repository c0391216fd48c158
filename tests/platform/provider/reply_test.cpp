/*
 * Fixes the exact JSON that provider replies encode to. A table of golden cases pairs a reply
 * value with its expected text; one test compares the encoder's output with that text byte for
 * byte and counts the reply kinds reached, and the other hands the same output to Python's JSON
 * parser. Both tests build the table afresh through goldens(), so a new row is covered by both at
 * once. The second test needs a python3 that the shell can find.
 */
#include "platform/provider/reply.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

using namespace outcome;

// One case of the table. The name appears in failure messages and tells apart rows of the same
// kind; json is the complete expected text, so member order and the absence of spaces are part of
// the expectation.
struct Golden {
  const char* name;
  DesktopProviderReply reply;
  std::string json;
};

// Builds the shared sample values first and then the table from them, so a change to tenant, meta,
// diag or connected10 alters the expected text of each row that uses it.
std::vector<Golden> goldens() {
  contract::TenantInfoDTO tenant{"acct-1", "acme", true};
  contract::PreferencesSnapshotDTO prefs;
  // The three empty optionals are errorCode, message and receipt, which come out as null inside
  // the networks reply because selection records keep absent members.
  SelectionOperation op{"op", "owner", "2", "pending", "pending", std::nullopt, std::nullopt, std::nullopt};
  // Holds a copy of op, so the networks golden shows an operation nested in the selection
  // metadata, with the same owner and revision in both.
  SelectionMetadata meta{1, std::string("owner"), "2", true, std::nullopt, op};
  // The empty optionals here leave no trace in the text: the tenant block encodes as its reason
  // alone, and the diagnostics go from daemonRunning straight to providerBuild.
  DesktopDiagnostics diag{"1.0", "core-2", 5, "/run/orvane/provider.sock", true, std::nullopt, "7", 1,
                          DesktopTenantBlock{"suspended", std::nullopt}};
  // A copy, so that diag itself stays without a controlPlane and its golden shows the member left
  // out.
  auto withConnections = diag;
  // Six values are given and four are written: the two empty ones disappear, leaving mgmtState,
  // mgmtLastSyncEpochMs, signalState and streamAgeMs.
  withConnections.controlPlane = contract::ControlPlaneDiag{
      contract::MgmtState::backingOff, 1700000000000, std::nullopt, contract::SignalState::connected,
      4000, std::nullopt};
  // Dates are written as seconds since 1970, so this state encodes with "since":10.
  auto connected10 = contract::TunnelState::connected(contract::Date::fromSecondsSince1970(10));
  // Absence takes two forms in these rows. The networks reply writes null for refreshError,
  // receipt and the empty selection members, while the other replies drop an absent member: no
  // tenant, no seconds, no url, and an identity without an email is an empty object. A
  // second-factor attempt without an outcome reads finished false; with one it reads finished true
  // and gains the outcome's name and payload. Security key options travel as a string holding
  // JSON, which is why their quotes are escaped instead of the object being nested.
  return {
      {"status", connected10, R"({"type":"status","status":{"type":"connected","since":10}})"},
      {"peerSnapshot", contract::PeerSnapshot{}, R"({"type":"peerSnapshot","peers":[]})"},
      {"peerSessionSnapshot", contract::PeerSessionSnapshot{connected10, {}, 4},
       R"({"type":"peerSessionSnapshot","tunnelState":{"type":"connected","since":10},"peers":[],"sessionEpoch":4})"},
      {"networks", NetworksPublication{{}, std::nullopt, meta, std::nullopt},
       R"({"type":"networks","networks":[],"refreshError":null,"selection":{"protocolVersion":1,"ownerToken":"owner",)"
       R"("revision":"2","gatewayAvailable":true,"unavailableReason":null,"operation":{"operationId":"op",)"
       R"("ownerToken":"owner","revision":"2","state":"pending","outcome":"pending","errorCode":null,"message":null,)"
       R"("receipt":null}},"receipt":null})"},
      {"preferences", replies::Preferences{{}, "https://m", true, "https://a"},
       R"({"type":"preferences","committed":{"blockInbound":false,"disableDns":false,"disableClientRoutes":false,)"
       R"("disableServerRoutes":false,"disableFirewall":false,"serverSshAllowed":false,"rosenpassEnabled":false,)"
       R"("rosenpassPermissive":false,"lazyConnectionEnabled":false},"managementUrl":"https://m",)"
       R"("preSharedKeySet":true,"adminUrl":"https://a"})"},
      {"tenantChoices", replies::TenantChoices{"42", {tenant}},
       R"({"type":"tenantChoices","selectionId":"42","tenants":[{"accountId":"acct-1","name":"acme","enrolled":true}]})"},
      {"currentTenant none", replies::CurrentTenant{}, R"({"type":"currentTenant"})"},
      {"currentTenant", replies::CurrentTenant{tenant},
       R"({"type":"currentTenant","tenant":{"accountId":"acct-1","name":"acme","enrolled":true}})"},
      {"diagnostics", diag,
       R"({"type":"diagnostics","diagnostics":{"appVersion":"1.0","daemonVersion":"core-2","uptimeSecs":5,)"
       R"("socketAddress":"/run/orvane/provider.sock","daemonRunning":true,"providerBuild":"7",)"
       R"("ipcContractVersion":1,"tenantBlock":{"reason":"suspended"}}})"},
      {"diagnostics with connections", withConnections,
       R"({"type":"diagnostics","diagnostics":{"appVersion":"1.0","daemonVersion":"core-2","uptimeSecs":5,)"
       R"("socketAddress":"/run/orvane/provider.sock","daemonRunning":true,"providerBuild":"7",)"
       R"("ipcContractVersion":1,"tenantBlock":{"reason":"suspended"},)"
       R"("controlPlane":{"mgmtState":"backingOff","mgmtLastSyncEpochMs":1700000000000,"signalState":"connected",)"
       R"("streamAgeMs":4000}}})"},
      {"ssoStatus", replies::SsoStatus{"awaitingCallback", std::string("https://idp/x")},
       R"({"type":"ssoStatus","state":"awaitingCallback","url":"https://idp/x"})"},
      {"ssoStatus pending", replies::SsoStatus{"pendingUrl", std::nullopt}, R"({"type":"ssoStatus","state":"pendingUrl"})"},
      {"ssoCompletion", replies::SsoCompletion{"signedIn", std::nullopt},
       R"({"type":"ssoCompletion","kind":"signedIn","identity":{}})"},
      {"ssoCompletion email", replies::SsoCompletion{"signedIn", std::string("a@b")},
       R"({"type":"ssoCompletion","kind":"signedIn","identity":{"email":"a@b"}})"},
      {"ssoSessionRemaining", replies::SsoSessionRemaining{}, R"({"type":"ssoSessionRemaining"})"},
      {"ssoSessionRemaining 30", replies::SsoSessionRemaining{30}, R"({"type":"ssoSessionRemaining","seconds":30})"},
      {"ssoRestoreTerminal", replies::SsoRestoreTerminal{"r1", "restored"},
       R"({"type":"ssoRestoreTerminal","requestId":"r1","outcomeCode":"restored"})"},
      {"interactiveOwnerTerminal", replies::InteractiveOwnerTerminal{"r2", "ownerReady"},
       R"({"type":"interactiveOwnerTerminal","requestId":"r2","outcomeCode":"ownerReady"})"},
      {"secondFactorStepUp idle", SecondFactorStepUpStatus{}, R"({"type":"secondFactorStepUp","pending":false})"},
      {"secondFactorStepUp running",
       SecondFactorStepUpStatus{true, std::string("7"), std::string("acct"), 90u, SecondFactorAttempt{"a1", std::nullopt}},
       R"({"type":"secondFactorStepUp","pending":true,"stepUpId":"7","accountId":"acct","expiresInSeconds":90,)"
       R"("attempt":{"attemptId":"a1","finished":false}})"},
      {"secondFactorStepUp proved",
       SecondFactorStepUpStatus{true, std::nullopt, std::nullopt, std::nullopt,
                                SecondFactorAttempt{"a1", SecondFactorAttemptOutcome{Plain::proved}}},
       R"({"type":"secondFactorStepUp","pending":true,"attempt":{"attemptId":"a1","finished":true,"outcome":"proved"}})"},
      {"secondFactorStepUp listed",
       SecondFactorStepUpStatus{true, std::nullopt, std::nullopt, std::nullopt,
                                SecondFactorAttempt{"a1", SecondFactorAttemptOutcome{Listed{}}}},
       R"({"type":"secondFactorStepUp","pending":true,"attempt":{"attemptId":"a1","finished":true,"outcome":"listed",)"
       R"("factors":[],"allowedMethods":[]}})"},
      {"secondFactorStepUp key",
       SecondFactorStepUpStatus{true, std::nullopt, std::nullopt, std::nullopt,
                                SecondFactorAttempt{"a1", SecondFactorAttemptOutcome{KeyRegistration{"reg", "{\"c\":1}", "rp"}}}},
       R"({"type":"secondFactorStepUp","pending":true,"attempt":{"attemptId":"a1","finished":true,)"
       R"("outcome":"keyRegistration","securityKey":{"registrationId":"reg","options":"{\"c\":1}","relyingPartyId":"rp"}}})"},
      {"secondFactorStepUp challenge",
       SecondFactorStepUpStatus{true, std::nullopt, std::nullopt, std::nullopt,
                                SecondFactorAttempt{"a1", SecondFactorAttemptOutcome{KeyChallenge{"{}", "rp"}}}},
       R"({"type":"secondFactorStepUp","pending":true,"attempt":{"attemptId":"a1","finished":true,)"
       R"("outcome":"keyChallenge","securityKey":{"options":"{}","relyingPartyId":"rp"}}})"},
      {"secondFactorStepUp totp",
       SecondFactorStepUpStatus{true, std::nullopt, std::nullopt, std::nullopt,
                                SecondFactorAttempt{"a1", SecondFactorAttemptOutcome{TotpSetup{"otpauth://t", "S3CR"}}}},
       R"({"type":"secondFactorStepUp","pending":true,"attempt":{"attemptId":"a1","finished":true,)"
       R"("outcome":"totpSetup","totp":{"uri":"otpauth://t","secret":"S3CR"}}})"},
      {"secondFactorRelease", SecondFactorRelease{SecondFactorRelease::Outcome::released, std::string("prev")},
       R"({"type":"secondFactorRelease","outcome":"released","previousAccountId":"prev"})"},
      {"error", DesktopProviderReply::error("BadRequest", "malformed provider message"),
       R"({"type":"error","code":"BadRequest","message":"malformed provider message"})"},
      {"ok", DesktopProviderReply::ok(), R"({"type":"ok"})"},
  };
}

// Several rows may share a kind, such as the two for currentTenant, so kinds go into a set and
// each counts once.
TEST(DesktopProviderReply, GoldenJsonPerKind) {
  std::set<std::string> kinds;
  for (const auto& g : goldens()) {
    auto encoded = g.reply.encode();
    // Stops before the dereference below, which needs a value; the name says which row failed to
    // encode.
    ASSERT_TRUE(encoded) << g.name;
    EXPECT_EQ(*encoded, g.json) << g.name;
    kinds.insert(std::string(g.reply.kind()));
  }
  kinds.insert("selectionMigration");  // covered through the router table
  // The table yields seventeen different kinds and the line above adds one more. A golden for a
  // further kind raises this number, so both change together.
  EXPECT_EQ(kinds.size(), 18u);
}

// The goldens only show that the encoder agrees with text written by hand. Parsing them elsewhere
// shows that the text is well-formed JSON and that each reply is an object with a string type,
// which a misplaced brace or escape in both places would break.
TEST(DesktopProviderReply, AnIndependentReaderAcceptsEveryGolden) {
  support::TempDir dir{"reply-golden"};
  auto path = dir / "goldens.jsonl";
  {
    // The inner block closes the stream, and so flushes it, before Python opens the file. One
    // reply goes on each line, which relies on encoded replies holding no raw line break.
    std::ofstream out(path);
    for (const auto& g : goldens()) out << *g.reply.encode() << "\n";
  }
  // The line breaks are real ones inside the shell's single quotes: Python needs them for the loop
  // body and for the print that follows it. The path becomes sys.argv[1], and a failed assert or
  // parse ends the script with a nonzero status before it prints.
  auto command = "python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n  v=json.loads(l)\n  assert isinstance(v,dict) and isinstance(v[\"type\"],str)\nprint(\"ok\")' " +
                 path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[16] = {};
  // Reads up to the end of the output or 15 bytes, ample for the three bytes of "ok" and its line
  // break. It must come before pclose, which closes the stream.
  auto n = std::fread(buffer, 1, sizeof(buffer) - 1, pipe);
  // Waits for the script and returns its status, so a parse error shows here even when some output
  // was read.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(std::string(buffer, n), "ok\n");
}

}  // namespace
}  // namespace orvane::provider
