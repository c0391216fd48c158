// The table of rights walked from its own entries: every request the contract can carry and every
// request shape the router takes of its own has a right; a member's request of a setup type is
// refused before anything is written, unless it would change nothing, and then it is answered with
// what is in force; root's are never refused for the right.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "contract/provider_message.h"
#include "platform/provider/message_rights.h"
#include "platform/provider/router.h"
#include "tests/contract/fixtures.h"
#include "tests/platform/provider/provider_fixture.h"

namespace orvane::provider {
namespace {

using host::tunnel_host::Caller;
using testing::ScriptedAdapter;

constexpr Caller kMemberCaller{65534, false};
constexpr Caller kRootCaller{0, true};
constexpr std::string_view kSetupWords =
    "only root, the provider's own user or the owner of its configurations may ";
constexpr char kContext[] =
    R"("context":{"operationId":"op","ownerToken":"own","revision":"1","interaction":"generic"})";

// One request of every type taken: every contract case, and the router's own shapes.
std::map<std::string, std::string> everyRequest() {
  std::map<std::string, std::string> requests;
  for (const auto& message : contract::testing::everyMessageCase()) {
    requests.emplace(std::string(message.typeName()), contract::encodeJson(message));
  }
  requests.emplace("recoverSsoSession",
                   R"({"type":"recoverSsoSession","requestId":"r","demandCode":"membershipList"})");
  requests.emplace("ensureInteractiveOwner",
                   R"({"type":"ensureInteractiveOwner","requestId":"r"})");
  requests.emplace("desktopSelectionV1",
                   std::string(R"({"type":"desktopSelectionV1","command":"deselectAllNetworks",)") +
                       kContext + "}");
  return requests;
}

std::string selection(const std::string& command, const std::string& rest = "") {
  return R"({"type":"desktopSelectionV1","command":")" + command + "\"," + rest + kContext + "}";
}

bool refusedForSetup(const std::string& reply) {
  return reply.starts_with(R"({"type":"error","code":"NotPermitted")") &&
         reply.find(kSetupWords) != std::string::npos;
}

// Whether the orchestrator saw anything but reads since `from`.
bool onlyReads(const std::vector<std::string>& calls, std::size_t from) {
  static const std::set<std::string> kReads{"getPreferences", "logLevel", "networksOverview"};
  return std::all_of(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end(),
                     [](const std::string& call) { return kReads.contains(call); });
}

TEST(MessageRights, EveryTypeTakenHasOneRightAndTheTableNamesNothingElse) {
  const auto requests = everyRequest();
  EXPECT_EQ(requests.size(), contract::ProviderMessage::kCaseCount - 1 + 3)
      << "two cases share one type";
  for (const auto& [type, request] : requests) EXPECT_NE(messageRight(type), nullptr) << type;
  std::set<std::string_view> seen;
  for (const auto& entry : messageRights()) {
    SCOPED_TRACE(std::string(entry.type));
    EXPECT_TRUE(seen.insert(entry.type).second) << "listed twice";
    EXPECT_TRUE(requests.contains(std::string(entry.type))) << "no request takes this type";
    EXPECT_EQ(entry.right == Right::setup, !entry.change.empty());
    if (entry.right == Right::member) {
      EXPECT_FALSE(entry.answersUnchanged);
    }
  }
  EXPECT_EQ(messageRight("launchRockets"), nullptr);
  EXPECT_EQ(messageRight("GetStatus"), nullptr);
}

TEST(MessageRights, AMemberChangesNoSetupAndRootIsNeverRefusedForTheRight) {
  test::ProviderOnChannel t;
  const auto requests = everyRequest();
  {
    // What the member sends back differs from what is committed.
    std::lock_guard guard(t.adapter->mutex);
    contract::PreferencesSnapshotDTO committed;
    committed.committed.blockInbound = true;
    committed.committed.serverSshAllowed = true;
    t.adapter->preferences = committed;
  }
  for (const auto& entry : messageRights()) {
    SCOPED_TRACE(std::string(entry.type));
    const auto& request = requests.at(std::string(entry.type));
    const auto before = t.adapter->recorded().size();
    const auto reply = t.sendAs(kMemberCaller, request);
    ASSERT_FALSE(reply.empty());
    if (entry.right == Right::setup) {
      EXPECT_TRUE(refusedForSetup(reply)) << reply;
      EXPECT_NE(reply.find(std::string(entry.change)), std::string::npos) << reply;
      EXPECT_TRUE(onlyReads(t.adapter->recorded(), before));
    } else {
      EXPECT_FALSE(refusedForSetup(reply)) << reply;
    }
  }
  for (const auto& entry : messageRights()) {
    SCOPED_TRACE(std::string(entry.type));
    const auto reply = t.sendAs(kRootCaller, requests.at(std::string(entry.type)));
    ASSERT_FALSE(reply.empty());
    EXPECT_FALSE(reply.find(R"("code":"NotPermitted")") != std::string::npos) << reply;
  }
  // Nothing outside the table reaches a handler, for root either.
  const auto before = t.adapter->recorded().size();
  EXPECT_EQ(t.sendAs(kRootCaller, R"({"type":"launchRockets","level":"off"})"),
            R"({"type":"error","code":"BadRequest","message":"malformed provider message"})");
  EXPECT_EQ(t.adapter->recorded().size(), before);
}

// A member may send the level in force (answered without setting it), but no other.
TEST(MessageRights, AMembersLevelIsAnsweredOnlyWhenItIsTheOneInForce) {
  test::ProviderOnChannel t;
  auto level = [](const std::string& text) {
    return contract::encodeJson(contract::ProviderMessage::setLogLevel(text));
  };
  auto sets = [&] {
    auto calls = t.adapter->recorded();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.starts_with("setLogLevel:"); });
  };
  EXPECT_TRUE(refusedForSetup(t.sendAs(kMemberCaller, level("info")))) << "no level known in force";
  {
    std::lock_guard guard(t.adapter->mutex);
    t.adapter->levelInForce = "info";
  }
  EXPECT_EQ(t.sendAs(kMemberCaller, level("info")), R"({"type":"ok"})");
  EXPECT_EQ(t.sendAs(kMemberCaller, level("INFO")), R"({"type":"ok"})");
  for (const auto* other : {"off", "debug", "no such level"}) {
    EXPECT_TRUE(refusedForSetup(t.sendAs(kMemberCaller, level(other)))) << other;
  }
  EXPECT_EQ(sets(), 0);
  EXPECT_EQ(t.sendAs(kRootCaller, level("off")), R"({"type":"ok"})");
  EXPECT_EQ(sets(), 1);
}

// A member's selection that leaves every network as it is gets the list in force without a
// change; any other, and any without a session's list, is refused; root's runs.
TEST(MessageRights, AMembersSelectionIsAnsweredOnlyWhenItChangesNothing) {
  test::ProviderOnChannel t;
  EXPECT_TRUE(refusedForSetup(t.sendAs(kMemberCaller, selection("deselectAllNetworks"))))
      << "no session, no selection in force";
  t.adapter->gate->admitDatapath("own");
  NetworkInfo a{"a", "10.1.0.0/16", std::nullopt, contract::NetworkResource::Status::active, true,
                {}};
  NetworkInfo b{"b", "10.2.0.0/16", std::nullopt, contract::NetworkResource::Status::active, false,
                {}};
  NetworkInfo gateway{"gw",  "0.0.0.0/0", std::nullopt, contract::NetworkResource::Status::active,
                      false, {}};
  ASSERT_TRUE(t.adapter->gate->applyOwnerBoundNetworks({a, b, gateway}, "own"));
  struct Case {
    std::string request;
    bool answered;
  };
  const Case cases[] = {
      {selection("deselectAllNetworks"), false},
      {selection("selectAllNetworks"), false},
      {selection("selectNetworks", R"("ids":["a"],"append":true,)"), true},
      {selection("selectNetworks", R"("ids":["a"],)"), true},
      {selection("selectNetworks", R"("ids":["a","b"],"append":true,)"), false},
      {selection("selectNetworks", R"("ids":["b"],)"), false},
      {selection("deselectNetworks", R"("ids":["b","gw"],)"), true},
      {selection("deselectNetworks", R"("ids":["a"],)"), false},
      {selection("deselectNetworks", R"("ids":["unknown"],)"), false},
      {selection("unknownCommand"), false},
      {R"({"type":"desktopSelectionV1","command":"selectNetworks","ids":["a"],"append":true,"context":{"operationId":"op","ownerToken":"own","revision":"1","interaction":"replaceGateway"}})",
       false},
  };
  for (const auto& c : cases) {
    const auto reply = t.sendAs(kMemberCaller, c.request);
    if (c.answered) {
      EXPECT_NE(reply.find(R"("networks":[{"name":"a")"), std::string::npos)
          << c.request << " -> " << reply;
      EXPECT_EQ(reply.find("error"), std::string::npos) << c.request << " -> " << reply;
    } else {
      EXPECT_TRUE(refusedForSetup(reply)) << c.request << " -> " << reply;
    }
  }
  auto calls = t.adapter->recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "selectionAccess"), 0);

  // With every ordinary network selected, select-all changes nothing (the default route is not
  // one it selects).
  b.selected = true;
  ASSERT_TRUE(t.adapter->gate->applyOwnerBoundNetworks({a, b, gateway}, "own"));
  EXPECT_FALSE(refusedForSetup(t.sendAs(kMemberCaller, selection("selectAllNetworks"))));
  EXPECT_TRUE(refusedForSetup(t.sendAs(kMemberCaller, selection("deselectAllNetworks"))));

  t.sendAs(kRootCaller, selection("deselectAllNetworks"));
  calls = t.adapter->recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "selectionAccess"), 1);
}

}  // namespace
}  // namespace orvane::provider
