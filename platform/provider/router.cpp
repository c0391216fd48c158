/*
 * Turns one JSON request of the desktop application into one reply, deciding on the way whether
 * the calling user may have it carried out. `handle` parses the text, looks its type up in the
 * rights table, then offers it in turn to the second-factor, sign-in and network-selection
 * handlers, and last to `route`, which serves the plain requests. An empty optional from the first
 * two handlers means "not my type" and passes the message on; a reply ends the search. The
 * handlers reach the core through the adapter, and they share the sign-in claims in `Access`,
 * which tell whose sign-in is living and whose credential is stored. The permission checks come
 * before the adapter call they guard, and most refusals name the user who stands in the way. The
 * start and stop checks at namespace level read the same claims for callers that hold no message.
 */
#include "platform/provider/router.h"

#include "contract/codecs.h"
#include "contract/provider_message.h"
#include "contract/unicode.h"
#include "lib/log/log.h"
#include "platform/provider/message_rights.h"

#include <set>

namespace orvane::provider::ProviderMessageRouter {

namespace asio = boost::asio;
using contract::JsonDocument;
using contract::JsonIn;
using contract::ObjectReader;
using contract::Path;
using contract::ProviderMessage;
using Reply = DesktopProviderReply;

namespace {

// Bounds the bytes as well as the characters: one grapheme may carry many combining marks, so a
// limit of 64 graphemes alone would not limit the size. 1024 bytes leaves 16 for each of 64
// graphemes.
constexpr std::size_t kMaxIdentifierBytes = 1024;

// Runs a reader and turns a decoding failure into an empty optional, so that a message of another
// shape is passed over rather than reported. Only `contract::Failure` is caught; other exceptions
// go through to the caller.
template <typename Body>
auto attempt(Body body) -> std::optional<decltype(body())> {
  try {
    return body();
  } catch (const contract::Failure&) {
    return std::nullopt;
  }
}

// Success does not mean that the message is a second-factor one: only `type` is required, so a
// message of another family can be read too, and `handleSecondFactor` decides by the type. What a
// given type needs is checked there, where the answer can name what is missing.
std::optional<SecondFactorRequest> readSecondFactor(const JsonIn& root) {
  return attempt([&] {
    Path path;
    ObjectReader o(root, path);
    SecondFactorRequest r;
    r.type = o.required<std::string>("type");
    r.stepUpId = o.optional<std::string>("stepUpId");
    r.attemptId = o.optional<std::string>("attemptId");
    r.method = o.optional<std::string>("method");
    r.code = o.optional<secret::String>("code");
    r.registrationId = o.optional<std::string>("registrationId");
    r.credential = o.optional<secret::String>("credential");
    r.name = o.optional<std::string>("name");
    r.transports = o.optional<std::vector<std::string>>("transports");
    return r;
  });
}

// Reads the members of all sign-in requests into one record. As with the second-factor reader,
// only `type` is required, so `handleSso` must look at the type and at each optional it uses
// before dereferencing it.
std::optional<SsoRequest> readSso(const JsonIn& root) {
  return attempt([&] {
    Path path;
    ObjectReader o(root, path);
    SsoRequest r;
    r.type = o.required<std::string>("type");
    r.attemptId = o.optional<std::string>("attemptId");
    r.intent = o.optional<std::string>("intent");
    r.selectionId = o.optional<std::string>("selectionId");
    r.accountId = o.optional<std::string>("accountId");
    r.requestId = o.optional<std::string>("requestId");
    r.demandCode = o.optional<std::string>("demandCode");
    return r;
  });
}

// Requires `command` besides `type`, so a message without one is not read here. Missing `ids`
// become an empty list and a missing `append` becomes false, which makes a select replace the
// selection instead of adding to it.
std::optional<DesktopSelectionV1> readSelection(const JsonIn& root) {
  return attempt([&] {
    Path path;
    ObjectReader o(root, path);
    DesktopSelectionV1 r;
    r.type = o.required<std::string>("type");
    r.command = o.required<std::string>("command");
    r.ids = o.optionalOr<std::vector<std::string>>("ids", {});
    r.append = o.optionalOr<bool>("append", false);
    r.context = o.optional<SelectionRequestContext>("context");
    return r;
  });
}

// Reads the type by itself, so that `handle` can settle the caller's right before any other member
// is looked at.
std::optional<std::string> readType(const JsonIn& root) {
  return attempt([&] {
    Path path;
    ObjectReader o(root, path);
    return o.required<std::string>("type");
  });
}

// Whether the caller may act on sign-in state that `owner` began (none: nobody's yet).
bool mayActOn(const Access& access, std::optional<uid_t> owner) {
  // The order matters: `access.claims` may be null, which means that ownership is not tracked and
  // everyone may act, and `owner` is dereferenced only once it is known to be set.
  return !access.claims || SignInClaims::overrides(access.caller.uid) || !owner ||
         *owner == access.caller.uid;
}

Reply notPermitted(std::string message) {
  return Reply::error(std::string(kNotPermitted), std::move(message));
}

// A member's request to change the device's setup, refused before anything is written.
Reply setupRefusal(const Access& access, const MessageRight& right,
                   const std::shared_ptr<spdlog::logger>& log) {
  // Logs the uid and the kind of change but none of the values asked for. The same `right.change`
  // words go into the answer, so the log and the user's message agree.
  log->warn("refused {} of uid {}: only a setup user may {}", right.type, access.caller.uid,
            right.change);
  return notPermitted(
      host::tunnel_host::setup_change_refused(access.caller, right.change).description);
}

// Gives "root" for uid 0 and, for example, "user 501" for 501. The number is used as it is; no
// account name is looked up.
std::string userName(uid_t uid) {
  return uid == 0 ? "root" : "user " + std::to_string(uid);
}

// With an owner of 501 and "this sign-in attempt", the answer reads "this sign-in attempt was
// begun by user 501; only that user or root may act on it". Without a known owner it says "another
// user".
Reply notYours(std::string_view what, std::optional<uid_t> owner) {
  return notPermitted(std::string(what) + " was begun by " +
                      (owner ? userName(*owner) : std::string("another user")) +
                      "; only that user or root may act on it");
}

// The attempt that lives, as the orchestrator has reported it: it reports every step and end of
// the attempts it runs, so nothing is read of it here.
struct HeldSignIn {
  using Phase = SignInAttempt::Phase;
  uid_t user;
  Phase phase;
};
// Copies user and phase out of the claims, so the result is a snapshot. After a `co_await` the
// living attempt may be another one, and a decision that depends on it needs a new call.
std::optional<HeldSignIn> heldSignIn(const SignInClaims& claims) {
  const auto live = claims.live();
  if (!live) return std::nullopt;
  return HeldSignIn{live->user, live->phase};
}

std::string whose(const HeldSignIn& held) {
  return held.user == 0 ? std::string("root's") : userName(held.user) + "'s";
}

// What the living sign-in is doing, and when to try again.
std::pair<std::string_view, std::string_view> phaseText(HeldSignIn::Phase phase) {
  // `inProgress` leaves the switch and shares the return below it, so a phase without a case of
  // its own is also described as in progress. The two texts are halves of one sentence: callers
  // put the user before the first and a semicolon between them.
  switch (phase) {
    case HeldSignIn::Phase::completed:
      return {"has completed and waits for its organisation to be chosen",
              "try again when it has been stored, or ask root"};
    case HeldSignIn::Phase::held:
      return {"is held for its second factor",
              "try again when it has been proved or cancelled, or ask root"};
    case HeldSignIn::Phase::inProgress:
      break;
  }
  return {"is in progress", "try again when it has ended, or ask root"};
}

// Another user's living sign-in, which a request would take over or end.
Reply anotherUsersSignIn(const HeldSignIn& held) {
  // For user 501 in progress this gives "user 501's sign-in is in progress; try again when it has
  // ended, or ask root".
  const auto [phase, advice] = phaseText(held.phase);
  return notPermitted(whose(held) + " sign-in " + std::string(phase) + "; " + std::string(advice));
}

// Refuses a request that uses the sign-in the provider holds, or the stored credential (restoring
// it, or the sign-in it gives), to anyone but its user and root: another user's living sign-in is
// refused to all others; one's own completed or held sign-in is one's own to use; else the stored
// credential is its recorded user's, or with none recorded, theirs who may change the device's
// setup.
asio::awaitable<std::optional<Reply>> credentialRefusal(const Access& access) {
  // An empty result means that the request may go on. Without claims there is no ownership to
  // enforce, and an overriding uid is exempt from it.
  if (!access.claims || SignInClaims::overrides(access.caller.uid)) co_return std::nullopt;
  // The living sign-in is asked before the stored credential, because while another user's sign-in
  // lives, even the user recorded for the credential is refused.
  if (auto held = heldSignIn(*access.claims)) {
    if (held->user != access.caller.uid) co_return anotherUsersSignIn(*held);
    // One's own sign-in settles the matter only when it is completed or held. One still in
    // progress gives nothing to use yet, so the request would fall back on the stored credential
    // and must pass the check below.
    if (held->phase != HeldSignIn::Phase::inProgress) co_return std::nullopt;
  }
  auto user = access.claims->credentialUser();
  // With 501 recorded, caller 502 is refused even if 502 may change the setup. The setup right
  // counts only when no user is recorded.
  if (user ? *user == access.caller.uid : access.caller.may_change_setup) co_return std::nullopt;
  co_return notPermitted(
      "the device's stored sign-in belongs to " +
      (user ? userName(*user)
            : std::string("the device's setup users (root, the provider's own user, the owner "
                          "of its configurations)")) +
      "; sign in yourself first, or ask root");
}

// A tenant move that fails may hold the sign-in for a second factor. A hold on a sign-in no
// attempt lives for (one restored from the stored credential) is the caller's; a hold on a living
// attempt's sign-in stays that attempt's, and a move that leaves no new hold changes no one's.
asio::awaitable<tl::expected<std::monostate, Error>> tenantMove(
    const Access& access, boost::asio::awaitable<tl::expected<std::monostate, Error>> move) {
  if (!access.claims) co_return co_await std::move(move);
  // Read before the move is awaited, since the move itself may change what the claims hold. Asked
  // afterwards, a new hold could not be told from an attempt that was already living.
  const bool heldBefore = heldSignIn(*access.claims).has_value();
  auto result = co_await std::move(move);
  // Reports a possible hold only if the move failed and no attempt lived before it. With an
  // attempt living, recording the caller could hand that attempt's sign-in to someone else, such
  // as root acting on it.
  if (!result && !heldBefore) access.claims->holdRestored(access.caller.uid);
  co_return result;
}

// The log gets the code only; the message goes to the application alone. The log line must come
// before the return, which moves `code` away.
Reply failure(const Error& error, std::string_view type, const std::shared_ptr<spdlog::logger>& log) {
  auto [code, message] = errorCodeAndMessage(error);
  log->error("provider message {} failed code={}", type, code);
  return Reply::error(std::move(code), std::move(message));
}

// Shared by reading and committing, so both answer in the same form. Of the pre-shared key, the
// reply says only whether one is set.
Reply preferencesReply(const contract::PreferencesSnapshotDTO& snapshot) {
  return replies::Preferences{snapshot.committed, snapshot.managementUrl, snapshot.preSharedKeySet,
                              snapshot.adminUrl};
}

// `mayChange` false: a member's request of a setup type that answers what is in force when
// nothing would change, and is refused otherwise.
asio::awaitable<Reply> route(const ProviderMessage& message,
                             std::shared_ptr<CoreAdapterApi> adapter,
                             std::shared_ptr<spdlog::logger> log, Access access,
                             const MessageRight& right, bool mayChange) {
  using C = ProviderMessage::Case;
  // `args` refers into `message`, which this coroutine takes by reference. The caller must
  // therefore keep the message alive until the reply has been awaited, as `handle` does by holding
  // it in its own frame.
  const auto type = message.typeName();
  const auto& args = message.arguments();
  switch (message.messageCase()) {
    case C::getStatus: {
      auto op = adapter->status();
      auto value = co_await std::move(op);
      co_return Reply(std::move(value));
    }
    case C::getPeers: {
      auto op = adapter->peerSnapshot();
      auto value = co_await std::move(op);
      co_return Reply(std::move(value));
    }
    case C::getPeerSessionSnapshot: {
      auto op = adapter->peerSessionSnapshot();
      auto value = co_await std::move(op);
      co_return Reply(std::move(value));
    }
    case C::getNetworks: {
      auto op = adapter->networksOverview();
      auto value = co_await std::move(op);
      co_return Reply(std::move(value));
    }
    case C::getPreferences: {
      auto op = adapter->getPreferences();
      auto result = co_await std::move(op);
      // A failed adapter call becomes an error reply and a log line, never an exception to the
      // caller. The other fallible cases here follow the same pattern.
      if (!result) co_return failure(result.error(), type, log);
      co_return preferencesReply(*result);
    }
    case C::commitPreferences: {
      auto prefs = args.prefs;
      // A member may send back what is committed, as the application does, but not change it.
      if (!mayChange) {
        // Reads the committed preferences and compares them as a whole with those sent. If they
        // are equal, the member gets the reply a commit would give, without one being made; a
        // difference in any compared member refuses the request.
        auto current = adapter->getPreferences();
        auto held = co_await std::move(current);
        if (!held) co_return failure(held.error(), type, log);
        if (held->committed != prefs) co_return setupRefusal(access, right, log);
        co_return preferencesReply(*held);
      }
      auto op = adapter->commitPreferences(prefs);
      auto result = co_await std::move(op);
      if (!result) co_return failure(result.error(), type, log);
      co_return preferencesReply(*result);
    }
    case C::setLogLevel: {
      auto level = args.level;
      if (!mayChange) {
        auto reading = adapter->logLevel();
        const auto inForce = co_await std::move(reading);
        const auto asked = logging::parse_level(level);
        // Compares parsed levels rather than text, so two spellings of one level count as equal.
        // It refuses if the level asked for does not parse, if the level in force cannot be read,
        // or if the two differ.
        if (!asked || !inForce || logging::parse_level(*inForce) != asked) {
          co_return setupRefusal(access, right, log);
        }
        co_return Reply::ok();
      }
      auto op = adapter->setLogLevel(level);
      auto result = co_await std::move(op);
      if (!result) co_return failure(result.error(), type, log);
      co_return Reply::ok();
    }
    case C::diagnostics: {
      auto op = adapter->diagnostics();
      auto value = co_await std::move(op);
      co_return Reply(std::move(value));
    }
    case C::listMyTenants: {
      // The list is fetched with the sign-in held or stored, so its user must be settled first.
      // Otherwise one user could read the organisations of another's account.
      auto refusing = credentialRefusal(access);
      if (auto refused = co_await std::move(refusing)) co_return std::move(*refused);
      auto op = adapter->listMyTenants();
      auto result = co_await std::move(op);
      if (!result) co_return failure(result.error(), type, log);
      co_return replies::TenantChoices{result->selectionId, result->tenants};
    }
    case C::currentTenant: {
      auto op = adapter->currentTenant();
      auto result = co_await std::move(op);
      if (!result) co_return failure(result.error(), type, log);
      co_return replies::CurrentTenant{*result};
    }
    case C::inspectSelectionMigration: {
      auto op = adapter->inspectSelectionMigration();
      auto result = co_await std::move(op);
      if (!result) co_return failure(result.error(), type, log);
      co_return Reply(*result);
    }
    case C::resolveSelectionMigration: {
      auto id = args.inspectionId;
      auto choice = *args.choice;
      auto op = adapter->resolveSelectionMigration(id, choice);
      auto result = co_await std::move(op);
      if (!result) co_return failure(result.error(), type, log);
      co_return Reply::ok();
    }
    // These types carry no context or command record, so they are answered with an error whatever
    // the caller's right. `handle` serves the same four operations as `desktopSelectionV1` before
    // it reaches this function.
    case C::selectNetworks:
    case C::deselectNetworks:
    case C::selectAllNetworks:
    case C::deselectAllNetworks:
      log->error("refusing unversioned {} — desktopSelectionV1 required", type);
      co_return Reply::error("UnsupportedContext", std::string(type) + " requires desktopSelectionV1");
    // Reached by a type that the rights table accepts and the decoder knows, but that neither the
    // earlier handlers nor a case above has served. It is an ordinary answer, not a decoding
    // error.
    default:
      log->info("unhandled provider message type={}", type);
      co_return Reply::error("NotImplemented",
                             std::string(type) + " is not implemented by the desktop provider yet.");
  }
}

std::string decodeFaultText(const contract::DecodeError& error) {
  // Kind and coding path only: the input may carry codes and keys.
  auto text = std::string(contract::kindText(error.kind));
  if (!error.path.empty()) text += " at " + error.path;
  return text;
}

}  // namespace

// Tests presence and size before counting, so an overlong id is turned away without being walked.
// Sixty-four plain letters pass and sixty-five fail; text for which no count can be given fails
// too. A true result also means that the optional is set, which callers rely on when they
// dereference it.
bool validIdentifier(const std::optional<std::string>& id) {
  if (!id || id->empty() || id->size() > kMaxIdentifierBytes) return false;
  auto count = contract::graphemeCount(*id, 64);
  return count && *count >= 1 && *count <= 64;
}

// The order of steps is the rule here: parse, find the type's right, refuse, and only then let a
// handler see the message. The arguments are taken by value because the coroutine outlives the
// call that creates it.
asio::awaitable<Reply> handle(std::string data, std::shared_ptr<CoreAdapterApi> adapter,
                              std::shared_ptr<spdlog::logger> log, Access access) {
  JsonDocument doc;
  try {
    contract::parseBounded(data, doc);
  } catch (const contract::Failure& f) {
    log->error("failed to decode provider message: {}", decodeFaultText(f.error));
    co_return Reply::error("BadRequest", "malformed provider message");
  }
  // `root` reads from `doc`, so `doc` must stay in this frame while any reader uses `root`.
  const JsonIn root(doc, 0);
  // One table names every type taken and the right it needs; nothing else reaches a handler.
  const auto type = readType(root);
  // A missing or unreadable type and a type absent from the table both leave `right` null and get
  // the same answer as malformed JSON. A new message type therefore needs an entry in the table
  // before any handler can receive it.
  const MessageRight* right = type ? messageRight(*type) : nullptr;
  if (!right) {
    log->error("failed to decode provider message: no type the provider takes");
    co_return Reply::error("BadRequest", "malformed provider message");
  }
  // True for everyone when the type needs only a member's right; for a setup type, true only if
  // the caller may change the setup.
  const bool mayChange = right->right == Right::member || access.caller.may_change_setup;
  // A member passes this point with `mayChange` false only for types that can answer when nothing
  // would change. Code further down that serves such a type must look at `mayChange` before it
  // writes.
  if (!mayChange && !right->answersUnchanged) co_return setupRefusal(access, *right, log);
  // The reader accepts many messages that are not its own, so an empty reply from the handler is
  // normal and the message goes on to the next one. The request is moved, but `root` is still
  // whole for the later readers.
  if (auto request = readSecondFactor(root)) {
    auto handling = handleSecondFactor(std::move(*request), adapter, access);
    if (auto reply = co_await std::move(handling)) co_return std::move(*reply);
  }
  if (auto request = readSso(root)) {
    auto handling = handleSso(std::move(*request), adapter, log, access);
    if (auto reply = co_await std::move(handling)) co_return std::move(*reply);
  }
  // The type must be compared here, because `handleDesktopSelectionV1` always gives a reply and
  // would answer a foreign message with an unknown-command error.
  if (auto request = readSelection(root); request && request->type == "desktopSelectionV1") {
    // A caller without the setup right never reaches the gate: the request is answered from the
    // published selection if that already matches, and refused otherwise.
    if (!mayChange) {
      auto checking = selectionInForce(*request, adapter);
      auto inForce = co_await std::move(checking);
      if (!inForce) co_return setupRefusal(access, *right, log);
      co_return Reply(std::move(*inForce));
    }
    auto handling = handleDesktopSelectionV1(std::move(*request), adapter);
    co_return co_await std::move(handling);
  }
  // Declared outside the `try` so that it lives in the coroutine frame while `route`, which holds
  // a reference to it, is suspended.
  std::optional<ProviderMessage> message;
  try {
    Path path;
    message = contract::readValue<ProviderMessage>(root, path);
  } catch (const contract::Failure& f) {
    log->error("failed to decode provider message: {}", decodeFaultText(f.error));
    co_return Reply::error("BadRequest", "malformed provider message");
  }
  auto routing = route(*message, adapter, log, access, *right, mayChange);
  co_return co_await std::move(routing);
}

namespace {

// "stopping the tunnel now would end root's sign-in, which is in progress; try again ...".
std::string wouldEnd(std::string_view doing, const HeldSignIn& held) {
  const auto [phase, advice] = phaseText(held.phase);
  return std::string(doing) + " now would end " + whose(held) + " sign-in, which " +
         std::string(phase) + "; " + std::string(advice);
}

}  // namespace

// An empty result lets the stop go on. Users with the setup right may stop the tunnel even though
// that ends another's sign-in; other members are held back only while a sign-in that is not theirs
// is living.
std::optional<std::string> stopRefusalNow(const Access& access, std::string_view doing) {
  if (!access.claims || access.caller.may_change_setup ||
      SignInClaims::overrides(access.caller.uid)) {
    return std::nullopt;
  }
  const auto held = heldSignIn(*access.claims);
  if (!held || held->user == access.caller.uid) return std::nullopt;
  return wouldEnd(doing, *held);
}

// The same decision for callers that await it. It does not suspend, so the answer reflects the
// claims at the moment it runs.
asio::awaitable<std::optional<std::string>> stopRefusal(std::shared_ptr<CoreAdapterApi>,
                                                        Access access) {
  co_return stopRefusalNow(access);
}

// Answers with the reason to refuse, or with nothing if the start may go on. `claimed` is a second
// result: it is set only when a start that signs in has obtained its claim, and it is cleared
// first so that no value from an earlier call survives.
std::optional<std::string> startRefusalNow(const Access& access, bool signIn,
                                           std::optional<std::uint64_t>& claimed) {
  claimed.reset();
  if (!access.claims) return std::nullopt;
  if (signIn) {
    // A start that signs in tries to claim instead of using the exemption below. If the claim is
    // not given, another user's living sign-in refuses the start, even for a caller with the setup
    // right.
    claimed = access.claims->claimStart(access.caller.uid);
    if (claimed) return std::nullopt;
  } else if (SignInClaims::overrides(access.caller.uid) || access.caller.may_change_setup) {
    return std::nullopt;
  }
  const auto held = heldSignIn(*access.claims);
  // Nothing is refused if the living sign-in has gone or is the caller's own. After a claim that
  // was not given, this returns without a reason and with `claimed` still empty, so callers must
  // not take the one for the other.
  if (!held || held->user == access.caller.uid) return std::nullopt;
  return wouldEnd("starting the tunnel", *held);
}

// The one place where command names become mutations, used both for carrying a request out and for
// checking whether it is already in force. An unknown name gives nothing. `ids` and `append` are
// dropped by the commands that act on all networks.
std::optional<NetworkMutation> mutationOf(const DesktopSelectionV1& r) {
  if (r.command == "selectNetworks")
    return NetworkMutation{NetworkMutation::Select{r.ids, r.append}};
  if (r.command == "deselectNetworks") return NetworkMutation{NetworkMutation::Deselect{r.ids}};
  if (r.command == "selectAllNetworks") return NetworkMutation{NetworkMutation::SelectAll{}};
  if (r.command == "deselectAllNetworks") return NetworkMutation{NetworkMutation::DeselectAll{}};
  return std::nullopt;
}

namespace {

// The pointer goes into `networks` and is valid only as long as that vector is left unchanged. Ids
// are compared with the network's name, and the first match wins.
const contract::NetworkResource* named(const std::vector<contract::NetworkResource>& networks,
                                       const std::string& id) {
  for (const auto& network : networks) {
    if (network.name == id) return &network;
  }
  return nullptr;
}

bool isDefaultRoute(const contract::NetworkResource& network) {
  return contract::IPv4RoutePrefix::isDefault(network.network) ||
         GatewayRouteClass::isIPv6Default(network.network);
}

}  // namespace

// Tells whether applying the mutation to the listed networks would leave each one's selected flag
// as it is. It only reads the list, so the answer is as current as the list it is given.
bool leavesSelectionAsIs(const NetworkMutation& mutation,
                         const std::vector<contract::NetworkResource>& networks) {
  // Every id must name a listed network: an unknown one is not shown to change nothing.
  auto all = [&](const std::vector<std::string>& ids, bool selected) {
    // An empty id list passes, since nothing in it disagrees. Deselecting no networks therefore
    // changes nothing, while selecting none without `append` still has to pass the check for extra
    // networks below.
    for (const auto& id : ids) {
      const auto* network = named(networks, id);
      if (!network || network->selected != selected) return false;
    }
    return true;
  };
  return std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, NetworkMutation::Select>) {
          if (!all(m.ids, true)) return false;
          if (m.append) return true;
          // Without `append` the ids replace the selection, so a selected network outside them
          // would be dropped. With A and B selected, selecting A alone is a change; with `append`
          // it is not.
          for (const auto& network : networks) {
            if (network.selected &&
                std::find(m.ids.begin(), m.ids.end(), network.name) == m.ids.end())
              return false;
          }
          return true;
        } else if constexpr (std::is_same_v<M, NetworkMutation::Deselect>) {
          return all(m.ids, false);
        } else if constexpr (std::is_same_v<M, NetworkMutation::SelectAll>) {
          // As the gate plans it: every network but the default routes.
          return std::all_of(networks.begin(), networks.end(), [](const auto& network) {
            return network.selected || isDefaultRoute(network);
          });
        } else {
          return std::none_of(networks.begin(), networks.end(),
                              [](const auto& network) { return network.selected; });
        }
      },
      mutation.value);
}

asio::awaitable<std::optional<NetworksPublication>> selectionInForce(
    const DesktopSelectionV1& r, std::shared_ptr<CoreAdapterApi> adapter) {
  const auto mutation = mutationOf(r);
  // A member's request is matched only if it has no context or a generic one. Any other
  // interaction gives no answer here, and `handle` then refuses it.
  if (!mutation || (r.context && r.context->interaction != SelectionInteraction::generic)) {
    co_return std::nullopt;
  }
  // Reads the overview once and judges and returns that same publication, so the reply shows the
  // very list on which the decision was made.
  auto reading = adapter->networksOverview();
  auto publication = co_await std::move(reading);
  // A selection is in force only with a session admitted, a fresh list and no change under way.
  const auto& operation = publication.selection.operation;
  if (!publication.selection.ownerToken || publication.refreshError ||
      (operation && operation->state == "pending")) {
    co_return std::nullopt;
  }
  if (!leavesSelectionAsIs(*mutation, publication.networks)) co_return std::nullopt;
  co_return publication;
}

asio::awaitable<std::optional<Reply>> handleSecondFactor(SecondFactorRequest r,
                                                         std::shared_ptr<CoreAdapterApi> adapter,
                                                         Access access) {
  // Refers into `r`, which the coroutine owns by value, so it stays valid across the awaits below.
  const auto& t = r.type;
  static const std::set<std::string_view> kTypes{
      "proveSecondFactor",           "sendSecondFactorCode",       "cancelSecondFactor",
      "listSecondFactors",           "startSecondFactorEnrolment", "confirmTotpEnrolment",
      "confirmSecurityKeyEnrolment", "sendVerificationEmail",      "releaseSecondFactor",
      "challengeSecurityKey"};
  // An empty reply here hands the message back to `handle`. A new second-factor type needs both a
  // name in the set and a branch below.
  if (t != "getSecondFactorStepUp" && !kTypes.contains(t)) co_return std::nullopt;
  // The hold belongs to whoever began the sign-in it holds: another user neither sees nor
  // touches it, but is told whose it is and what it waits for, not that nothing is held.
  std::optional<HeldSignIn> held;
  // `held` stays empty without claims and for an overriding uid, so both skip the ownership check
  // that follows.
  if (access.claims && !SignInClaims::overrides(access.caller.uid)) {
    held = heldSignIn(*access.claims);
  }
  if (held && held->user != access.caller.uid) {
    // Named as it is: held for its second factor only once it is.
    if (t == "getSecondFactorStepUp" || held->phase != HeldSignIn::Phase::held)
      co_return anotherUsersSignIn(*held);
    co_return notYours("the sign-in held for a second factor", held->user);
  }
  auto bad = [&](const char* message) { return std::optional<Reply>(Reply::error("BadRequest", message)); };
  // Begins a piece of work and answers at once: "ok" means that it has started, not that it has
  // succeeded. Both ids are dereferenced without a test, so each branch must check `attempt`
  // before calling this. The lambda captures by reference and has to be awaited while this frame
  // lives, as the branches do.
  auto start = [&](SecondFactorWork work) -> asio::awaitable<std::optional<Reply>> {
    auto stepUpId = *r.stepUpId;
    auto attemptId = *r.attemptId;
    auto op = adapter->beginSecondFactorAttempt(stepUpId, attemptId, std::move(work));
    auto started = co_await std::move(op);
    switch (started) {
      case SecondFactorStart::started:
        co_return Reply::ok();
      case SecondFactorStart::notPending:
        co_return Reply::error("SecondFactorNotPending", "no held sign-in for this step-up");
      case SecondFactorStart::busy:
        co_return Reply::error("Busy", "a second-factor attempt is still running");
    }
    // Reached only by a value outside the cases above; it is answered as busy, so the application
    // is not told that work has begun.
    co_return Reply::error("Busy", "a second-factor attempt is still running");
  };
  // The attempt id must pass the identifier limits, while the step-up id need only be present. A
  // step-up id that matches no hold comes back as `notPending`.
  const bool attempt = r.stepUpId && validIdentifier(r.attemptId);
  if (t == "getSecondFactorStepUp") {
    auto op = adapter->secondFactorStepUpStatus();
    auto value = co_await std::move(op);
    co_return Reply(std::move(value));
  }
  if (t == "proveSecondFactor") {
    // A method that is missing and one that does not parse both leave `method` empty, so they get
    // the same bad-request answer and no attempt is begun.
    auto method = r.method ? parseSecondFactorMethod(*r.method) : std::nullopt;
    if (!attempt || !method || !r.code) co_return bad("proveSecondFactor missing stepUpId/attemptId/method/code");
    auto starting = start({SecondFactorWork::Prove{*method, *r.code}});
    co_return co_await std::move(starting);
  }
  if (t == "sendSecondFactorCode") {
    if (!attempt) co_return bad("sendSecondFactorCode missing stepUpId/attemptId");
    auto starting = start({SecondFactorWork::SendCode{}});
    co_return co_await std::move(starting);
  }
  if (t == "cancelSecondFactor") {
    // Needs no attempt id, because cancelling acts on the hold itself and begins no attempt. The
    // adapter's call yields nothing to report, so the answer is "ok" once it has finished.
    if (!r.stepUpId) co_return bad("cancelSecondFactor missing stepUpId");
    auto id = *r.stepUpId;
    auto op = adapter->cancelSecondFactor(id);
    co_await std::move(op);
    co_return Reply::ok();
  }
  if (t == "listSecondFactors") {
    if (!attempt) co_return bad("listSecondFactors missing stepUpId/attemptId");
    auto starting = start({SecondFactorWork::List{}});
    co_return co_await std::move(starting);
  }
  if (t == "startSecondFactorEnrolment") {
    auto method = r.method ? parseSecondFactorMethod(*r.method) : std::nullopt;
    if (!attempt || !method) co_return bad("startSecondFactorEnrolment missing stepUpId/attemptId/method");
    auto starting = start({SecondFactorWork::StartEnrolment{*method}});
    co_return co_await std::move(starting);
  }
  if (t == "confirmTotpEnrolment") {
    if (!attempt || !r.code) co_return bad("confirmTotpEnrolment missing stepUpId/attemptId/code");
    auto starting = start({SecondFactorWork::ConfirmTotp{*r.code}});
    co_return co_await std::move(starting);
  }
  if (t == "confirmSecurityKeyEnrolment") {
    if (!attempt || !r.registrationId || !r.credential) {
      co_return bad("confirmSecurityKeyEnrolment missing stepUpId/attemptId/registrationId/credential");
    }
    // The name is optional and is passed on as it came; missing transports become an empty list.
    // Neither is reason to refuse the confirmation.
    auto starting = start({SecondFactorWork::ConfirmSecurityKey{*r.registrationId, *r.credential, r.name,
                                                                r.transports.value_or(std::vector<std::string>{})}});
    co_return co_await std::move(starting);
  }
  if (t == "sendVerificationEmail") {
    if (!attempt) co_return bad("sendVerificationEmail missing stepUpId/attemptId");
    auto starting = start({SecondFactorWork::SendVerificationEmail{}});
    co_return co_await std::move(starting);
  }
  if (t == "releaseSecondFactor") {
    if (!r.stepUpId) co_return bad("releaseSecondFactor missing stepUpId");
    auto id = *r.stepUpId;
    auto op = adapter->releaseSecondFactor(id);
    auto value = co_await std::move(op);
    co_return Reply(std::move(value));
  }
  if (t == "challengeSecurityKey") {
    if (!attempt) co_return bad("challengeSecurityKey missing stepUpId/attemptId");
    auto starting = start({SecondFactorWork::ChallengeSecurityKey{}});
    co_return co_await std::move(starting);
  }
  // Every name in the set has a branch above that returns, so this is reached only if a name is
  // added without one. The message would then go on to the next handler.
  co_return std::nullopt;
}

namespace {

// A member may sign in to the organisation the device is enrolled in, but not move it into
// another one: that replaces its enrolment.
asio::awaitable<std::optional<Reply>> tenantChangeRefusal(
    const std::shared_ptr<CoreAdapterApi>& adapter, const Access& access,
    const std::string& accountId) {
  // Setup users may move the device anywhere, so the current organisation is read only for other
  // callers.
  if (!access.claims || access.caller.may_change_setup) co_return std::nullopt;
  auto op = adapter->currentTenant();
  auto current = co_await std::move(op);
  // Passes only if the organisation is known and is the one asked for. A failed read or a device
  // with no organisation refuses, since nothing then shows that the enrolment would stay the same.
  if (current && *current && (*current)->accountId == accountId) co_return std::nullopt;
  co_return notPermitted(host::tunnel_host::setup_change_refused(
                             access.caller, "move the device into another organisation")
                             .description);
}

// The caller was refused the step that would put its own completed sign-in to use: that sign-in
// can never be stored, so its attempt ends now rather than hold everyone else out till it lapses.
asio::awaitable<void> endUnstorable(const std::shared_ptr<CoreAdapterApi>& adapter,
                                    const Access& access) {
  if (!access.claims) co_return;
  const auto live = access.claims->live();
  // All the conditions are needed: the attempt must be the caller's own, have an id to cancel by,
  // and be completed. One in progress or held for a second factor is left alone.
  if (!live || live->user != access.caller.uid || !live->id ||
      live->phase != SignInAttempt::Phase::completed) {
    co_return;
  }
  auto cancelling = adapter->cancelSso(*live->id);
  co_await std::move(cancelling);
}

// `refusal`, after the caller's unstorable sign-in is ended.
asio::awaitable<std::optional<Reply>> refusedStore(const std::shared_ptr<CoreAdapterApi>& adapter,
                                                   const Access& access, Reply refusal) {
  // The cancellation is awaited before the refusal is returned, so by the time the caller reads
  // the answer the call to end its sign-in has finished.
  auto ending = endUnstorable(adapter, access);
  co_await std::move(ending);
  co_return refusal;
}

}  // namespace

asio::awaitable<std::optional<Reply>> handleSso(SsoRequest r,
                                                std::shared_ptr<CoreAdapterApi> adapter,
                                                std::shared_ptr<spdlog::logger> log,
                                                Access access) {
  const auto& t = r.type;
  auto bad = [&](const char* message) { return std::optional<Reply>(Reply::error("BadRequest", message)); };
  // Gives the organisation requests one form of result: "ok", or the error's code and message,
  // with only the code logged.
  auto tenantResult = [&](const tl::expected<std::monostate, Error>& result, const char* name) {
    if (result) return Reply::ok();
    auto [code, message] = errorCodeAndMessage(result.error());
    log->error("{} failed code={}", name, code);
    return Reply::error(std::move(code), std::move(message));
  };
  if (t == "beginSsoAuth") {
    // Both must be present, as they are dereferenced in either of the two ways of beginning below.
    if (!r.attemptId || !r.intent) co_return bad("beginSsoAuth missing attemptId/intent");
    // Refused before the attempt lists (and records) the account's organisations.
    if (access.claims && !access.caller.may_change_setup && adapter->enrolledWithSetupKey()) {
      co_return notPermitted(
          host::tunnel_host::setup_change_refused(access.caller,
                                                  CoreAdapterApi::kSetupKeyDeviceSignIn)
              .description);
    }
    // A new attempt ends the one that lives and the sign-in held: not another user's.
    if (access.claims && !SignInClaims::overrides(access.caller.uid)) {
      // An early check that answers without troubling the orchestrator. It does not reserve
      // anything: another user may begin before this attempt does, which is why the claim below
      // decides.
      const auto held = heldSignIn(*access.claims);
      if (held && held->user != access.caller.uid) co_return anotherUsersSignIn(*held);
    }
    // Without claims there is no one to compete with, so the attempt begins unclaimed and a
    // failure has a single meaning.
    if (!access.claims) {
      auto op = adapter->beginSsoAuth(*r.attemptId, *r.intent);
      bool begun = co_await std::move(op);
      if (begun) co_return Reply::ok();
      co_return Reply::error("NoActiveSession", "auth-mode session not started");
    }
    // Claimed on the orchestrator's strand in the step that begins the attempt: begins take
    // effect in the order they claim, so one that lost the claim replaces nothing.
    std::optional<HeldSignIn> lost;
    // Keeps its own copies of the claims, uid and attempt id, but writes `lost` through a
    // reference into this frame. That holds because the operation is awaited here before `lost` is
    // read.
    auto claim = [&lost, claims = access.claims, uid = access.caller.uid, id = *r.attemptId] {
      if (claims->begin(uid, id)) return true;
      const auto live = claims->live();
      lost = HeldSignIn{live ? live->user : 0, live ? live->phase : HeldSignIn::Phase::inProgress};
      return false;
    };
    auto op = adapter->beginClaimedSsoAuth(*r.attemptId, *r.intent, std::move(claim));
    bool begun = co_await std::move(op);
    // Three outcomes are told apart: begun; `lost` set, meaning that the claim was refused in
    // favour of another sign-in; or neither, meaning that the attempt did not start for some other
    // reason.
    if (begun) co_return Reply::ok();
    if (lost) co_return anotherUsersSignIn(*lost);
    // Reports the attempt as ended, since it never started. Without this a claim already made
    // could go on counting as a living sign-in and keep other users out.
    access.claims->ended(*r.attemptId, SignInEnd::failed);
    co_return Reply::error("NoActiveSession", "auth-mode session not started");
  }
  if (t == "getSsoStatus") {
    if (!r.attemptId) co_return bad("getSsoStatus missing attemptId");
    const auto attemptUser =
        access.claims ? access.claims->attemptUser(*r.attemptId) : std::nullopt;
    // An id with no recorded user passes this check, and the adapter then decides: if it knows no
    // such attempt either, the answer is `AuthCancelled`.
    if (!mayActOn(access, attemptUser)) co_return notYours("this sign-in attempt", attemptUser);
    auto op = adapter->getSsoStatus(*r.attemptId);
    auto state = co_await std::move(op);
    if (!state) co_return Reply::error("AuthCancelled", "no active SSO attempt for this id");
    // The lambda names `Reply` as its return type because its branches build different payloads. A
    // waiting attempt gives an `SsoStatus`, a completed one an `SsoCompletion`, and whatever
    // remains is a failure sent on with its own code and message.
    co_return std::visit(
        [](const auto& s) -> Reply {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, SsoAttemptState::AwaitingCallback>) {
            return replies::SsoStatus{"awaitingCallback", s.url};
          } else if constexpr (std::is_same_v<T, SsoAttemptState::PendingUrl>) {
            return replies::SsoStatus{"pendingUrl", std::nullopt};
          } else if constexpr (std::is_same_v<T, SsoAttemptState::Completed>) {
            return replies::SsoCompletion{s.kind, s.email};
          } else {
            return Reply::error(s.code, s.message);
          }
        },
        state->value);
  }
  if (t == "cancelSso") {
    if (!r.attemptId) co_return bad("cancelSso missing attemptId");
    if (access.claims) {
      const auto attemptUser = access.claims->attemptUser(*r.attemptId);
      if (!mayActOn(access, attemptUser)) co_return notYours("this sign-in attempt", attemptUser);
    }
    // Cancelling answers "ok" whatever the adapter found, so the application may repeat it.
    auto op = adapter->cancelSso(*r.attemptId);
    co_await std::move(op);
    co_return Reply::ok();
  }
  // Open to every caller: it reveals only a number of seconds, or none, and uses up nothing.
  if (t == "ssoSessionRemainingSeconds") {
    auto op = adapter->ssoSessionRemainingSeconds();
    auto seconds = co_await std::move(op);
    co_return Reply(replies::SsoSessionRemaining{seconds});
  }
  if (t == "selectTenant") {
    if (!r.selectionId || !r.accountId) co_return bad("selectTenant missing selectionId/accountId");
    // The two refusals differ in their effect. This one may concern another user's sign-in, so it
    // ends nothing; the organisation check below comes after it and, through `refusedStore`, ends
    // the caller's own completed sign-in.
    auto refusing = credentialRefusal(access);
    if (auto refused = co_await std::move(refusing)) co_return refused;
    auto changing = tenantChangeRefusal(adapter, access, *r.accountId);
    if (auto refused = co_await std::move(changing)) {
      co_return co_await refusedStore(adapter, access, std::move(*refused));
    }
    // Goes through `tenantMove` so that, if the organisation asks for a second factor, the hold is
    // recorded for the caller where no attempt owns it.
    auto moving = tenantMove(access, adapter->selectTenant(*r.selectionId, *r.accountId));
    auto result = co_await std::move(moving);
    co_return tenantResult(result, "selectTenant");
  }
  if (t == "reactivateTenant") {
    if (!r.selectionId || !r.accountId) co_return bad("reactivateTenant missing selectionId/accountId");
    // The same checks in the same order as for `selectTenant`; only the adapter call differs.
    auto refusing = credentialRefusal(access);
    if (auto refused = co_await std::move(refusing)) co_return refused;
    auto changing = tenantChangeRefusal(adapter, access, *r.accountId);
    if (auto refused = co_await std::move(changing)) {
      co_return co_await refusedStore(adapter, access, std::move(*refused));
    }
    auto moving = tenantMove(access, adapter->reactivateTenant(*r.selectionId, *r.accountId));
    auto result = co_await std::move(moving);
    co_return tenantResult(result, "reactivateTenant");
  }
  if (t == "switchTenant") {
    // Takes no selection id: the organisation is named by account alone, without a list fetched
    // beforehand.
    if (!r.accountId) co_return bad("switchTenant missing accountId");
    auto refusing = credentialRefusal(access);
    if (auto refused = co_await std::move(refusing)) co_return refused;
    auto changing = tenantChangeRefusal(adapter, access, *r.accountId);
    if (auto refused = co_await std::move(changing)) {
      co_return co_await refusedStore(adapter, access, std::move(*refused));
    }
    auto op = adapter->switchTenant(*r.accountId);
    auto result = co_await std::move(op);
    co_return tenantResult(result, "switchTenant");
  }
  if (t == "recoverSsoSession") {
    auto demand = r.demandCode ? parseSsoDemandCode(*r.demandCode) : std::nullopt;
    // Checks the request id first because it is echoed in the reply, where the application can
    // match the outcome to its request.
    if (!validIdentifier(r.requestId) || !demand) co_return bad("recoverSsoSession missing requestId/demandCode");
    auto refusing = credentialRefusal(access);
    if (auto refused = co_await std::move(refusing)) co_return refused;
    auto op = adapter->recoverSsoSession(*demand);
    auto code = co_await std::move(op);
    // The outcome, good or bad, travels as a code inside a normal reply. Error replies are left
    // for requests that were malformed or refused.
    co_return Reply(replies::SsoRestoreTerminal{*r.requestId, std::string(wireName(code))});
  }
  if (t == "ensureInteractiveOwner") {
    if (!validIdentifier(r.requestId)) co_return bad("ensureInteractiveOwner missing requestId");
    auto refusing = credentialRefusal(access);
    if (auto refused = co_await std::move(refusing)) co_return refused;
    auto op = adapter->ensureInteractiveOwner();
    auto code = co_await std::move(op);
    co_return Reply(replies::InteractiveOwnerTerminal{*r.requestId, std::string(wireName(code))});
  }
  // No type matched, so `handle` goes on to try the message as a selection and then as a plain
  // request.
  co_return std::nullopt;
}

// Asks the gate what to do with the request, runs the work if there is any, and answers with the
// resulting publication. The unknown-command reply comes before the adapter's client is taken, so
// nothing needs releasing on that path.
asio::awaitable<Reply> handleDesktopSelectionV1(DesktopSelectionV1 r, std::shared_ptr<CoreAdapterApi> adapter) {
  const auto parsed = mutationOf(r);
  if (!parsed) co_return Reply::error("UnsupportedContext", "unknown desktopSelectionV1 command");
  const NetworkMutation& mutation = *parsed;
  auto accessing = adapter->selectionAccess();
  auto access = co_await std::move(accessing);
  // `client` is never null, so the gate can be given `*client` without a test. `access.client` is
  // kept apart, as it still tells whether a real client exists.
  std::shared_ptr<ProviderSelectionClient> client =
      access.client ? access.client : std::make_shared<MissingSelectionClient>();
  auto evaluation = access.gate->evaluate(mutation, r.context);
  NetworksPublication publication;
  // A rejected or replayed request already carries the publication to answer with. No work is run
  // and no worker is finished for it.
  if (auto* rejected = std::get_if<Evaluation::Rejected>(&evaluation.value)) {
    publication = std::move(rejected->publication);
  } else if (auto* replayed = std::get_if<Evaluation::Replayed>(&evaluation.value)) {
    publication = std::move(replayed->publication);
  } else {
    auto& start = std::get<Evaluation::Start>(evaluation.value);
    // Without a live client the calls fail at once; they run inline.
    auto runner = access.client ? access.runner
                                : ProviderSelectionGate::Runner(
                                      [](std::function<tl::expected<void, Error>()> op)
                                          -> asio::awaitable<tl::expected<void, Error>> { co_return op(); });
    // Work is run under the identity the gate gave it, and the same identity must be used to
    // settle or abandon it, so that the outcome is booked to this request.
    auto running = access.gate->runWork(start.identity, start.work, client, runner);
    auto ran = co_await std::move(running);
    if (ran) {
      publication = access.gate->settle(start.identity, *client, Settlement{Settlement::Succeeded{*ran}});
    } else if (std::holds_alternative<SelectionRetired>(ran.error())) {
      publication = access.gate->abandonStaleLocked(start.identity);
    } else {
      publication = access.gate->settle(start.identity, *client, Settlement{Settlement::Failed{ran.error()}});
    }
    // Called once for each started piece of work, after its outcome is recorded, whichever of the
    // three ends it came to.
    access.gate->finishWorker();
  }
  // Rejected, replayed and started requests all come through here, so an early return added above
  // would skip the release. What is handed back is the adapter's own client, which may be null,
  // and not the substitute made above.
  auto releasing = adapter->releaseSelectionClient(std::move(access.client));
  co_await std::move(releasing);
  co_return Reply(std::move(publication));
}

}  // namespace orvane::provider::ProviderMessageRouter
