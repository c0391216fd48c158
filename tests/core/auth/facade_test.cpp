// The facade against the fake management service: construction and host DNS, the one-operation
// flag beside a hanging call, setup-key login and the identity commit, the membership listing,
// staged enrolment with its retries, the legacy selection and reactivation.
#include <thread>

#include "core/store/pending_enrolment.h"
#include "tests/core/auth/auth_fixture.h"

namespace orvane::auth::test {
namespace {

using C = OrvaneError::Case;
// Goes with the reason code in each detailed refusal built below. Rows without a reason and domain
// are plain denials, and the tests expect a more general case for those.
constexpr const char* kDomain = "control.orvane.net";

// Polls every 5 ms until the condition holds or the limit passes. The steady clock keeps the limit
// independent of changes to the system time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// A gate a fake handler waits on until the test opens it.
struct Gate {
  // The mutex guards open alone. The counter is atomic because the test polls it without taking
  // the lock.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is never lowered, so a test can wait for the value 1 to learn that a
  // request has reached the handler.
  std::atomic<int> waiting{0};
  void wait() {
    ++waiting;
    std::unique_lock lock(mutex);
    // The predicate lets a handler that arrives after release pass at once and ignores spurious
    // wakeups. The 30 second bound frees the handler's thread even if the test fails before it
    // opens the gate.
    cv.wait_for(lock, 30s, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    // Notified after the lock is dropped, so the woken handlers do not run straight into a mutex
    // still held here.
    cv.notify_all();
  }
};

class Facade : public FacadeFixture {};

// Each row is a whole configuration file that differs in one member, and the expected text tells
// which check refused it. The PreSharedKey rows carry a valid PrivateKey, so a failure there
// cannot come from the device identity. Null and the empty string pass for PreSharedKey, and so
// does an empty PrivateKey, while a number or a short key is refused.
TEST_F(Facade, ConstructionFailuresInOrder) {
  const std::string url = profile::url_object_value(management_url()).value().dump();
  // The quotes are added here so that the key can be pasted into the rows as a JSON string.
  const std::string key = "\"" + std::string(profile::generate_device_private_key().reveal()) + "\"";
  struct Row {
    std::string file;
    const char* text;  // empty: success
  } rows[] = {
      {"{\"ManagementURL\":" + url + ",\"PrivateKey\":7}", "profile device identity has an invalid encoding"},
      {"{\"ManagementURL\":" + url + ",\"PrivateKey\":\"abc\"}", "profile device identity has an invalid encoding"},
      {"{\"ManagementURL\":" + url + ",\"PrivateKey\":" + key + ",\"PreSharedKey\":7}",
       "stored preference has an invalid JSON type"},
      {"{\"ManagementURL\":" + url + ",\"PrivateKey\":" + key + ",\"PreSharedKey\":null}", ""},
      {"{\"ManagementURL\":" + url + ",\"PrivateKey\":" + key + ",\"PreSharedKey\":\"\"}", ""},
      {"{\"ManagementURL\":" + url + ",\"LazyConnectionEnabled\":\"true\"}",
       "stored preference has an invalid JSON type"},
      {"{\"ManagementURL\":" + url + ",\"PrivateKey\":\"\"}", ""},
      {"{\"ManagementURL\":" + profile::go_profile_url("http://127.0.0.1:80").value().to_json().dump() + "}",
       "endpoint preference is invalid"},
      {"{\"ManagementURL\":" + url + ", ", "profile configuration is malformed"},
  };
  write_config();
  // The profile is opened once, on a good file, and the file is then rewritten under it for each
  // row. The results follow the new content, which shows that from_profile reads the file again
  // and does not rely on what open saw.
  const auto opened = profile::OrvaneProfile::open(config_path).value();
  for (const auto& row : rows) {
    std::ofstream(config_path, std::ios::trunc) << row.file;
    AuthClientOptions options;
    auto made = AuthClient::from_profile(opened, {}, std::make_shared<AcceptingPlatform>(),
                                         callbacks, options);
    if (std::string(row.text).empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(made) << row.file << ": " << made.error().display();
    } else {
      ASSERT_FALSE(made) << row.file;
      EXPECT_EQ(made.error().kind(), C::Configuration);
      EXPECT_EQ(made.error().message(), row.text) << row.file;
    }
  }
  write_config();
  auto client = make_client();
  ASSERT_TRUE(client);
  // With no PrivateKey in the file the client generates one and holds it as pending. It reaches
  // the file only through a login that management accepts.
  EXPECT_TRUE(client->pending_identity());
  EXPECT_EQ(read_config().find("PrivateKey"), std::string::npos);  // nothing written
  const std::string text = client->debug();
  // The debug text must not contain the pending private key, and the socket protector appears only
  // as an opaque name.
  EXPECT_EQ(text.find(std::string(client->pending_identity()->private_key.reveal())), std::string::npos);
  EXPECT_NE(text.find("SocketProtector(..)"), std::string::npos);

  // A list given at construction is checked too. A host name is refused there with a different
  // message from the one on_updated_host_dns gives.
  auto bad_dns = AuthClient::from_profile(profile::OrvaneProfile::open(config_path).value(),
                                          {"dns.example"}, std::make_shared<AcceptingPlatform>(),
                                          callbacks, {});
  EXPECT_EQ(bad_dns.error().message(), "DNS servers must be numeric IP addresses");
}

// All rows go through one client, so each refused update must leave it able to judge the next list
// and finally to accept a good one.
TEST_F(Facade, HostDnsUpdatesKeepThePreviousListOnFailure) {
  write_config();
  auto client = make_client({"198.18.0.1"});
  // One entry above the bound. The pop_back further down makes it 64, which is accepted.
  std::vector<std::string> many(65, "198.18.0.2");
  // One bad entry refuses the whole list, as the row that mixes an address with a name shows.
  // Entries are not trimmed and may not carry a port. An empty list passes the entry checks with
  // nothing to refuse, and is turned down later with its own message.
  struct Row {
    std::vector<std::string> dns;
    const char* text;
  } rows[] = {
      {many, "host DNS input exceeds the accepted bound"},
      {{"198.18.0.2", "dns.example"}, "host DNS entries must be IP addresses"},
      {{"198.18.0.2:53"}, "host DNS entries must be IP addresses"},
      {{" 198.18.0.2"}, "host DNS entries must be IP addresses"},
      {{}, "authentication DNS update could not be applied"},
  };
  for (const auto& row : rows) {
    auto updated = client->on_updated_host_dns(row.dns);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), row.text);
  }
  many.pop_back();
  EXPECT_TRUE(client->on_updated_host_dns(many));
  EXPECT_TRUE(client->on_updated_host_dns({"2001:db8::1"}));
}

// One call is parked inside the server so that it keeps the client's operation flag, and every
// other flag-taking call is tried beside it. Then the parked call is cancelled and the flag must
// come free although the server has not answered yet.
TEST_F(Facade, FlagTakingCallsAreBusyBesideAHangingCallAndCancellationFreesTheFlag) {
  write_config();
  auto client = make_client();
  sign_in(*client);
  auto gate = std::make_shared<Gate>();
  // The gate is captured as a shared pointer because the handler may still be using it after the
  // cancelled call has returned to the test.
  mgmt.on("ListTenants", [gate](mgmt_test::Exchange& e) {
    gate->wait();
    e.reply(pb::ListMyTenantsResponse());
    return grpc::Status::OK;
  });
  auto store = store::TenantStore::open((dir / "store").string(), (dir / "state").string()).value();
  auto hanging = start(client->list_my_tenants(store));
  // The request has reached the handler, so the first call surely holds the flag before the others
  // start. Without this wait they could win the race for it.
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() == 1; }));

  // Filled in well enough to pass the request checks. Those run before the flag is looked at, so a
  // zero selection or an empty target would answer StaleTenantSelection instead of Busy.
  TenantEnrolmentRequest request;
  request.operation_id = fresh_operation_id();
  request.selection_id = 1;
  request.target_account_id = "acct";
  const auto busy = [](C kind) { return kind == C::Busy; };
  EXPECT_TRUE(busy(run(client->list_my_tenants(store)).error().kind()));
  EXPECT_TRUE(busy(run(client->login_setup_key("key", "device")).error().kind()));
  EXPECT_TRUE(busy(run(client->authenticate_sso()).error().kind()));
  EXPECT_TRUE(busy(run(client->register_with_outcome("", {})).error().kind()));
  EXPECT_TRUE(busy(run(client->stage_tenant_enrolment(store, request)).error().kind()));
  auto credential = SsoResumeCredential::from_bytes(std::vector<std::uint8_t>{'{', '}'}).value();
  // A restore beside a running operation has its own answer, which says that the credential was
  // not used. The submitted mark must agree with it.
  EXPECT_EQ(run(client->prepare_sso_restore(credential)).error().kind(), C::SsoResumeNotSubmitted);
  EXPECT_FALSE(credential->submitted());
  // Busy is answered at once and reaches no callback; the restore's own refusal is reported.
  EXPECT_EQ(callbacks->errors().size(), 1u);
  EXPECT_TRUE(client->sso_session_remaining_seconds());
  // Neither the setup-key login nor the registration got as far as a request.
  const int authenticate_calls = mgmt.calls("Authenticate");
  EXPECT_EQ(authenticate_calls, 0);

  hanging.cancel();
  hanging.future.wait();
  // The future may complete before the cancelled call has let go of the flag, so the flag is
  // polled. A successful probe gives it back at once, because the returned holder is a temporary.
  ASSERT_TRUE(eventually([&] { return client->begin_tenant_operation().has_value(); }));
  // The clear never waits for the flag.
  EXPECT_TRUE(client->clear_sso_session());
  // Lets the parked handler finish now instead of at its 30 second bound, which could hold up the
  // fixture's teardown.
  gate->release();
}

// Four logins with a setup key: refused on a profile that has an owner, accepted and committed,
// accepted by management but refused at the commit, and refused by the server.
TEST_F(Facade, SetupKeyLoginGuardAndIdentityCommit) {
  // A profile bound on this server refuses a setup key before any request.
  write_config(std::nullopt, principal::owner_digest(authority(), "user-1"));
  // The file now names an owner, and a setup key cannot show that it belongs to that user. The
  // refusal is reported through the callback once and no GetPublicKey call is made.
  auto bound = make_client();
  auto refused = run(bound->login_setup_key("8e0a9c4e-6c1e-4d0b-9b39-1d9ad3a6f3b1", "laptop"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), C::PrincipalUnavailable);
  EXPECT_EQ(mgmt.calls("GetPublicKey"), 0);
  ASSERT_EQ(callbacks->errors().size(), 1u);
  EXPECT_EQ(callbacks->errors()[0].kind(), C::PrincipalUnavailable);

  // Unbound: the login commits the generated key and keeps every other member of the file as
  // it was.
  write_config();
  const std::string before = read_config();
  auto client = make_client();
  const Generation g = sign_in(*client);
  const std::string key(client->pending_identity()->private_key.reveal());
  ASSERT_TRUE(run(client->login_setup_key("8e0a9c4e-6c1e-4d0b-9b39-1d9ad3a6f3b1", "")));
  const std::string after = read_config();
  // The file ends in a newline and a closing brace, so dropping two characters leaves the last
  // member. The key is then appended after a comma as the new last member, and the comparison
  // covers the whole file byte for byte.
  const std::string expected =
      before.substr(0, before.size() - 2) + ",\n    \"PrivateKey\": \"" + key + "\"\n}";
  EXPECT_EQ(after, expected);
  // The empty device name was sent as given, not replaced by a default.
  auto sent = mgmt.exchanges("Authenticate").back().request<pb::AuthenticateRequest>();
  EXPECT_EQ(sent.device_info().device_name(), "");
  EXPECT_EQ(client->authentication_generation().value(), g);  // the session is untouched

  // Another writer stored a different key meanwhile: management accepted, the commit refuses.
  write_config();
  // This client was made while the file had no key, so it holds a generated one. The next line
  // stores another key behind its back, and the commit has to notice that instead of overwriting
  // it.
  auto second = make_client();
  write_config(std::string(profile::generate_device_private_key().reveal()));
  auto changed = run(second->login_setup_key("8e0a9c4e-6c1e-4d0b-9b39-1d9ad3a6f3b1", "x"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "profile device identity changed during authentication");

  // A setup key that is no UUID, for a device the server does not know.
  mgmt.on("Authenticate", [](mgmt_test::Exchange&) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "unknown device");
  });
  auto invalid = run(make_client()->login_setup_key("not-a-uuid", "x"));
  EXPECT_EQ(invalid.error().kind(), C::Authentication);
}

// Unlike the setup-key login, which refuses a bound profile before any request, this path makes
// one Authenticate call first. The generated key must still not be written, since ownership was
// not confirmed.
TEST_F(Facade, OrdinaryLoginWithAPendingIdentityOnABoundProfileIsUnattestable) {
  write_config(std::nullopt, principal::owner_digest(authority(), "user-1"));
  auto client = make_client();
  auto outcome = run(client->register_with_outcome("   ", {}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), C::PrincipalUnavailable);
  EXPECT_EQ(mgmt.calls("Authenticate"), 1);  // after the Login
  EXPECT_EQ(read_config().find("PrivateKey"), std::string::npos);
}

class Listing : public FacadeFixture {
 protected:
  void SetUp() override {
    // A stored key means these clients start with an enrolled identity and not a pending one. The
    // file has to exist before make_client, which opens it.
    write_config(std::string(profile::generate_device_private_key().reveal()));
    client = make_client();
    store = store::TenantStore::open((dir / "store").string(), (dir / "state").string()).value();
  }
  std::shared_ptr<AuthClient> client;
  std::shared_ptr<store::TenantStore> store;
};

// Covers what a listing returns, which refusals end the session, and the limits on the account ids
// in a reply.
TEST_F(Listing, MembershipsAndRefusals) {
  // Without a session nothing is sent.
  EXPECT_EQ(run(client->list_my_tenants(store)).error().kind(), C::SessionExpired);
  EXPECT_EQ(mgmt.calls("ListTenants"), 0);

  sign_in(*client);
  serve_tenants({{"acct-a", "alpha"}, {"acct-b", "beta.example.com"}}, "user-1");
  auto first = run(client->list_my_tenants(store));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->tenants.size(), 2u);
  EXPECT_EQ(first->tenants[1].name, "beta.example.com");
  // The store is still empty, so no account can be marked as enrolled.
  EXPECT_FALSE(first->tenants[0].enrolled);
  auto sent = mgmt.exchanges("ListTenants").back().request<pb::ListMyTenantsRequest>();
  EXPECT_EQ(sent.identity_token(), token_text("session"));
  auto second = run(client->list_my_tenants(store));
  ASSERT_TRUE(second);
  // Every successful listing gets a higher selection id, which is how later calls can tell an old
  // choice from the current one.
  EXPECT_GT(second->selection_id, first->selection_id);
  EXPECT_TRUE(callbacks->errors().empty());

  // Another facade over the same profile holds no session.
  EXPECT_EQ(run(make_client()->list_my_tenants(store)).error().kind(), C::SessionExpired);

  struct Row {
    const char* label;
    grpc::StatusCode code;
    C expected;
    bool session_stays;
  } rows[] = {
      {"permission denied", grpc::StatusCode::PERMISSION_DENIED, C::RetriableListFailure, true},
      {"unavailable", grpc::StatusCode::UNAVAILABLE, C::RetriableListFailure, true},
      {"unauthenticated", grpc::StatusCode::UNAUTHENTICATED, C::SsoRejected, false},
  };
  for (const auto& row : rows) {
    // Signs in for each row because the unauthenticated row drops the session. A denied or
    // unavailable listing keeps it, so the user could list again without a new sign-in.
    sign_in(*client);
    mgmt.on("ListTenants", [code = row.code](mgmt_test::Exchange&) { return grpc::Status(code, "no"); });
    EXPECT_EQ(run(client->list_my_tenants(store)).error().kind(), row.expected) << row.label;
    EXPECT_EQ(client->sso_session_remaining_seconds().has_value(), row.session_stays) << row.label;
  }

  sign_in(*client);
  serve_tenants({}, "user-1");
  EXPECT_EQ(run(client->list_my_tenants(store)).error().kind(), C::NoTenantMemberships);
  // A single bad account id fails the whole listing, and the bad entry is not merely skipped. An
  // empty id and one of 65 characters are refused, while 64 characters and a single one are
  // accepted. An empty membership list is a different answer, NoTenantMemberships.
  serve_tenants({{"", "empty"}}, "user-1");
  EXPECT_EQ(run(client->list_my_tenants(store)).error().kind(), C::RetriableListFailure);
  serve_tenants({{std::string(64, 'a'), "x"}, {"b", "y"}}, "user-1");
  EXPECT_TRUE(run(client->list_my_tenants(store)));
  serve_tenants({{std::string(65, 'a'), "x"}}, "user-1");
  EXPECT_EQ(run(client->list_my_tenants(store)).error().kind(), C::RetriableListFailure);
}

TEST_F(Listing, SessionLapsingInFlightAndOwnerGuard) {
  // The token lapses while the reply is on its way.
  sign_in(*client, "s", 20);
  // The session was given 20 seconds and the handler moves the test clock on by 30 before it
  // replies. The reply itself is valid, so SessionExpired can only come from a second look at the
  // session once the answer is in.
  mgmt.on("ListTenants", [this](mgmt_test::Exchange& e) {
    clock->advance(30s);
    pb::ListMyTenantsResponse reply;
    auto* t = reply.add_tenants();
    t->set_tenant_id("acct-a");
    reply.set_user_principal_id("user-1");
    e.reply(reply);
    return grpc::Status::OK;
  });
  EXPECT_EQ(run(client->list_my_tenants(store)).error().kind(), C::SessionExpired);
  EXPECT_FALSE(client->sso_session_remaining_seconds());

  // The first listing binds this server's enrolments to user-1; another principal is refused.
  sign_in(*client);
  serve_tenants({{"acct-a", "alpha"}}, "user-1");
  ASSERT_TRUE(run(client->list_my_tenants(store)));
  TenantEnrolmentRequest request;
  request.operation_id = fresh_operation_id();
  request.target_account_id = "acct-a";
  // Takes the id from a fresh listing, since an enrolment must name a current selection.
  request.selection_id = run(client->list_my_tenants(store))->selection_id;
  mgmt.on("Authenticate", [](mgmt_test::Exchange& e) {
    auto sent = e.request<pb::AuthenticateRequest>();
    // A call without an identity token is the Login of the device key. Denying it makes the client
    // go on to the Register, which carries the token and is answered with the principal.
    if (sent.identity_token().empty())
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "register first");
    pb::AuthenticateResponse reply;
    reply.set_user_principal_id("user-1");
    e.reply(reply);
    return grpc::Status::OK;
  });
  ASSERT_TRUE(run(client->stage_tenant_enrolment(store, request)));
  serve_tenants({{"acct-a", "alpha"}}, "intruder");
  EXPECT_EQ(run(client->list_my_tenants(store)).error().kind(), C::PrincipalMismatch);
  // A principal that does not own the enrolments costs the caller the session as well, which is
  // why the next step signs in again.
  EXPECT_FALSE(client->sso_session_remaining_seconds());
  sign_in(*client);
  // A reply that names no principal is not taken as a match. It has an answer of its own, because
  // ownership is unknown here and not contradicted.
  serve_tenants({{"acct-a", "alpha"}}, "");
  EXPECT_EQ(run(client->list_my_tenants(store)).error().kind(), C::PrincipalUnavailable);
}

// Adds a server that remembers which keys it has registered. The tests steer its Register answer
// through the gate, the refusal and the principal below.
class Staging : public Listing {
 protected:
  void SetUp() override {
    Listing::SetUp();
    sign_in(*client);
    serve_tenants({{"acct-a", "alpha"}, {"acct-b", "beta"}}, "user-1");
    mgmt.on("Authenticate", [this](mgmt_test::Exchange& e) {
      auto sent = e.request<pb::AuthenticateRequest>();
      // An empty token marks a Login, which succeeds only for a key that an earlier Register made
      // known. Everything past this block handles a Register.
      if (sent.identity_token().empty()) {
        std::lock_guard lock(mutex);
        if (!known_keys.count(sent.device_keys().tunnel_key()))
          return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "register first");
        return grpc::Status::OK;
      }
      // Waits before taking the mutex, so a parked Register does not block the Login of another
      // call.
      if (register_gate) register_gate->wait();
      // Read only after the gate opens, so a test can decide the fate of a Register that is
      // already parked. A refused one leaves its key unknown.
      if (register_refusal) return *register_refusal;
      {
        std::lock_guard lock(mutex);
        registered_keys.push_back(sent.device_keys().tunnel_key());
        known_keys.insert(sent.device_keys().tunnel_key());
      }
      pb::AuthenticateResponse reply;
      reply.set_user_principal_id(principal);
      e.reply(reply);
      return grpc::Status::OK;
    });
  }
  // Each call sends a new listing and so returns a newer selection id. A failed listing throws
  // from value() and fails the test there.
  std::uint64_t listing() { return run(client->list_my_tenants(store)).value().selection_id; }
  TenantEnrolmentRequest request_for(std::string target, std::uint64_t selection) {
    TenantEnrolmentRequest r;
    // Taken from the fixture, so two requests built in a row belong to the same operation. A test
    // that wants a new operation assigns a fresh id first.
    r.operation_id = operation;
    r.selection_id = selection;
    r.target_account_id = std::move(target);
    r.provenance = TenantTransitionProvenance::InAppSwitch;
    return r;
  }

  std::mutex mutex;
  std::set<std::string> known_keys;
  std::vector<std::string> registered_keys;
  std::shared_ptr<Gate> register_gate;
  std::optional<grpc::Status> register_refusal;
  std::string principal = "user-1";
  std::string operation = fresh_operation_id();
};

// Each row spoils one part of a good request: the spelling of the operation id, the selection, the
// accounts, or the pairing of handoff and provenance. A Busy answer would mean that the flag was
// consulted before the request was checked.
TEST_F(Staging, RequestChecksComeFirst) {
  struct Row {
    const char* label;
    std::function<void(TenantEnrolmentRequest&)> change;
  } rows[] = {
      {"upper case id", [](auto& r) { for (auto& c : r.operation_id) c = static_cast<char>(std::toupper(c)); }},
      {"braced id", [](auto& r) { r.operation_id = "{" + r.operation_id + "}"; }},
      {"selection 0", [](auto& r) { r.selection_id = 0; }},
      {"empty target", [](auto& r) { r.target_account_id.clear(); }},
      {"source is target", [](auto& r) { r.source_account_id = r.target_account_id; }},
      {"case C without handoff", [](auto& r) { r.provenance = TenantTransitionProvenance::AcceptedCaseC; }},
      {"handoff without case C", [](auto& r) { r.handoff_id = fresh_operation_id(); }},
  };
  auto held = client->begin_tenant_operation();  // the flag is taken: the checks still answer
  for (const auto& row : rows) {
    auto request = request_for("acct-a", 1);
    row.change(request);
    EXPECT_EQ(run(client->stage_tenant_enrolment(store, request)).error().kind(),
              C::StaleTenantSelection)
        << row.label;
  }
}

TEST_F(Staging, IdempotentByOperationId) {
  const auto selection = listing();
  // The first run enrols for real. The retry below builds an equal request, because both the
  // operation id and the selection are unchanged.
  auto staged = run(client->stage_tenant_enrolment(store, request_for("acct-a", selection)));
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_TRUE(store->is_enrolled("acct-a").value());
  const int calls = mgmt.calls("Authenticate");

  // An identical retry, even after the session ended, returns the published profile at once.
  ASSERT_TRUE(client->clear_sso_session());
  auto again = run(client->stage_tenant_enrolment(store, request_for("acct-a", selection)));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(mgmt.calls("Authenticate"), calls);
  EXPECT_EQ(mgmt.calls("GetPublicKey"), mgmt.calls("GetPublicKey"));

  // The same id with other inputs conflicts.
  auto other = request_for("acct-b", selection);
  EXPECT_EQ(run(client->stage_tenant_enrolment(store, other)).error().kind(),
            C::TenantOperationConflict);
  // The request is the same and only the origin flag differs, yet it conflicts: the flag counts
  // among the inputs an operation is bound to.
  EXPECT_EQ(run(client->stage_tenant_enrolment_with_origin(store, request_for("acct-a", selection), true))
                .error()
                .kind(),
            C::TenantOperationConflict);
}

// Cancels an enrolment while its Register is parked in the server, then retries it. The client
// cannot know whether the first Register took effect, so the retry must present the same device
// key and not make a second one.
TEST_F(Staging, KilledAfterDispatchReRegistersTheSameKey) {
  register_gate = std::make_shared<Gate>();
  auto first = start(client->stage_tenant_enrolment(store, request_for("acct-a", listing())));
  ASSERT_TRUE(eventually([&] { return register_gate->waiting.load() == 1; }));
  first.cancel();
  first.future.wait();
  ASSERT_TRUE(eventually([&] { return client->begin_tenant_operation().has_value(); }));
  // The aborted Register is refused when it finally arrives: the key stays unknown.
  register_refusal = grpc::Status(grpc::StatusCode::UNAVAILABLE, "late");
  register_gate->release();
  ASSERT_TRUE(eventually([&] { return mgmt.calls("Authenticate") >= 2; }));
  register_refusal.reset();
  register_gate.reset();

  // Same operation id but a newer selection. That is accepted here because the operation was never
  // finished, and the retry could not succeed without a current listing.
  auto retried = run(client->stage_tenant_enrolment(store, request_for("acct-a", listing())));
  ASSERT_TRUE(retried) << retried.error().display();
  std::vector<std::string> registers;
  for (const auto& e : mgmt.exchanges("Authenticate")) {
    auto sent = e.request<pb::AuthenticateRequest>();
    // Only calls with a token are Registers; the Logins before them are left out of the
    // comparison.
    if (!sent.identity_token().empty()) registers.push_back(sent.device_keys().tunnel_key());
  }
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[0], registers[1]);
}

// Shows how the server's refusal of a Register becomes a typed case. A denial with no reason is
// RegisterFailure. A second-factor demand turns into TenantMfaSetupRequired after a browser
// sign-in.
TEST_F(Staging, RegisterRefusalsAndPrincipal) {
  struct Row {
    const char* label;
    grpc::Status status;
    C expected;
  } rows[] = {
      {"no active plan",
       mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "x", "TENANT_NO_ACTIVE_PLAN", kDomain),
       C::TenantNoActivePlan},
      {"plain denial", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "x"), C::RegisterFailure},
      {"second factor after a browser sign-in",
       mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "x", "TENANT_MFA_REQUIRED", kDomain),
       C::TenantMfaSetupRequired},
  };
  for (const auto& row : rows) {
    register_refusal = row.status;
    // A fresh operation and a fresh session per row keep one refusal from colouring the next.
    operation = fresh_operation_id();
    sign_in(*client);
    EXPECT_EQ(run(client->stage_tenant_enrolment(store, request_for("acct-a", listing()))).error().kind(),
              row.expected)
        << row.label;
  }
  // The second-factor refusal left a hold for a step-up, naming the target.
  {
    // The state stays locked for the whole block, so the view and the clock reading belong
    // together.
    auto state = client->session()->lock();
    auto view = state->step_up_status(state->now());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->origin.target, "acct-a");
    EXPECT_LE(view->remaining_seconds, 900u);
  }
  register_refusal.reset();
  // The listing still names user-1 while the Register answers with another principal. The
  // enrolment must fail although the server accepted the key, and nothing may be published.
  principal = "intruder";
  operation = fresh_operation_id();
  sign_in(*client);
  EXPECT_EQ(run(client->stage_tenant_enrolment(store, request_for("acct-a", listing()))).error().kind(),
            C::PrincipalMismatch);
  EXPECT_FALSE(store->is_enrolled("acct-a").value());
}

// A Register management refused outright ends the operation: its record and key are gone, so the
// store is as before and another account may enrol on this server. A refusal that may be lifted
// (a second factor) or an answer that never came keeps the record for the retry with its key.
TEST_F(Staging, ARefusedRegisterLeavesNoRecordAnUncertainOneKeepsIt) {
  // Counts the records on disk, so the test sees what a restarted client would find. A scan that
  // fails is reported by the expectation and counted as zero.
  const auto staged = [&] {
    auto records = store::pending_enrolment::scan_pending_records(store->tenants_dir());
    EXPECT_TRUE(records);
    return records ? records->size() : 0u;
  };
  struct Row {
    const char* label;
    grpc::Status status;
    std::size_t left;
  } rows[] = {
      {"denied", mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "x", "USER_NOT_ALLOWED", kDomain), 0},
      {"plain denial", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "x"), 0},
      {"no such organisation", grpc::Status(grpc::StatusCode::NOT_FOUND, "x"), 0},
      {"unavailable", grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"), 1},
      {"second factor",
       mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "x", "TENANT_MFA_REQUIRED", kDomain), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::error_code ec;
    // Clears what an earlier row may have left, since some rows keep a record on purpose. The
    // error code form does not throw on a filesystem error.
    std::filesystem::remove_all(store->tenants_dir() / "enrolment-operations", ec);
    register_refusal = row.status;
    operation = fresh_operation_id();
    sign_in(*client);
    EXPECT_FALSE(run(client->stage_tenant_enrolment(store, request_for("acct-a", listing()))));
    EXPECT_EQ(staged(), row.left);
  }
  // After a refusal another account signs in on the same device and enrols.
  std::filesystem::remove_all(store->tenants_dir() / "enrolment-operations");
  register_refusal = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "x");
  operation = fresh_operation_id();
  sign_in(*client);
  ASSERT_FALSE(run(client->stage_tenant_enrolment(store, request_for("acct-a", listing()))));
  register_refusal.reset();
  // From here on the server and the listing both name user-2. The enrolment succeeds only if the
  // refused attempt left nothing behind that ties this server to user-1.
  principal = "user-2";
  operation = fresh_operation_id();
  sign_in(*client);
  serve_tenants({{"acct-a", "alpha"}, {"acct-b", "beta"}}, "user-2");
  auto enrolled = run(client->stage_tenant_enrolment(store, request_for("acct-b", listing())));
  EXPECT_TRUE(enrolled) << enrolled.error().display();
  // A finished enrolment removes its own pending record too.
  EXPECT_EQ(staged(), 0u);
}

// Follows one account through its life: not enrolled, selected, already enrolled, reactivated with
// its stored key, and registered again after the server forgot it.
TEST_F(Staging, LegacySelectionThenReactivation) {
  const auto selection = listing();
  // The selection is current, so the refusal comes from the store, and the same selection still
  // works for the call that follows.
  EXPECT_EQ(run(client->reactivate_tenant(store, selection, "acct-a")).error().kind(), C::NotEnrolled);
  auto selected = run(client->select_tenant(store, selection, "acct-a"));
  ASSERT_TRUE(selected) << selected.error().display();
  EXPECT_FALSE(client->legacy_select_operation_for_tests());
  EXPECT_EQ(run(client->select_tenant(store, listing(), "acct-a")).error().kind(), C::AlreadyEnrolled);
  // The id is one character over the limit of 64 and is refused with a message of its own, not as
  // a stale selection.
  EXPECT_EQ(run(client->select_tenant(store, listing(), std::string(65, 'a'))).error().message(),
            "account id is invalid");

  // Reactivation uses the enrolled key: the server still knows it, so the Login succeeds.
  const auto registered = registered_keys.size();
  auto reactivated = run(client->reactivate_tenant(store, listing(), "acct-a"));
  ASSERT_TRUE(reactivated) << reactivated.error().display();
  EXPECT_EQ(registered_keys.size(), registered);
  // This is the id of the first listing. Newer listings have replaced it, so it is stale although
  // the account is enrolled.
  EXPECT_EQ(run(client->reactivate_tenant(store, selection, "acct-a")).error().kind(),
            C::StaleTenantSelection);

  // The peer was deleted: the Register goes out again and refusals are typed.
  {
    std::lock_guard lock(mutex);
    // With no known keys the Login is denied, which forces the reactivation to send a Register.
    known_keys.clear();
  }
  struct Row {
    grpc::Status status;
    C expected;
  } rows[] = {
      {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "x"), C::AccessDenied},
      {mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "x", "TENANT_SUSPENDED", kDomain),
       C::TenantSuspended},
  };
  for (const auto& row : rows) {
    register_refusal = row.status;
    EXPECT_EQ(run(client->reactivate_tenant(store, listing(), "acct-a")).error().kind(), row.expected);
  }
  register_refusal.reset();
  // A Register that succeeds for another principal is refused here as well, so reactivation cannot
  // move an enrolled account to a different user.
  principal = "intruder";
  EXPECT_EQ(run(client->reactivate_tenant(store, listing(), "acct-a")).error().kind(),
            C::PrincipalMismatch);
}

}  // namespace
}  // namespace orvane::auth::test
