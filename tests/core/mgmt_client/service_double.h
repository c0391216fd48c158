// A stand-in for the management service in unit tests: a real server key, sealed replies, a
// scripted answer per method (a reply, a status or a call that never ends) and every opened
// request with its metadata.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/mgmt_client/control_service.h"
#include "lib/async/manual_clock.h"
#include "lib/async/time.h"

namespace orvane::mgmt_client::test_double {

namespace pb = orvane::control::v1;
using proto::PreparedRequest;
using proto::RpcResult;
using proto::SealedEnvelope;
using proto::Task;

// Runs one task to its end on a fresh runtime on this thread.
template <typename T>
T run(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> Task<void> {
        out.emplace(co_await std::move(task));
      },
      [](std::exception_ptr e) {
        // Thrown from the completion handler, the exception leaves io.run() below, so a failing
        // task reaches the caller and the empty `out` is not read.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

using StreamItem = RpcResult<std::optional<SealedEnvelope>>;

class ScriptedStream final : public proto::SyncMessageStream {
 public:
  explicit ScriptedStream(std::deque<StreamItem> items) : items_(std::move(items)) {}
  Task<StreamItem> message() override {
    // A spent script answers with a successful but empty item, which means the stream ended. To
    // end it with a failure instead, put an error item in the script.
    if (items_.empty()) co_return std::optional<SealedEnvelope>{};
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<StreamItem> items_;
};

// How a scripted sealed call answers.
struct Answer {
  std::string plaintext;  // sealed by the server key unless `status` is set
  // Wins over `plaintext`: when set, nothing is sealed and the call fails with it.
  std::optional<rpc::Status> status;
  bool hang = false;  // waits on `hang_on` until the caller gives up
};

struct Received {
  // Stays empty when the envelope does not open with the device and server keys, so an empty value
  // alone does not prove an empty request.
  std::string plaintext;
  std::size_t sealed_bytes = 0;
  rpc::Metadata metadata;
};

class Double final : public proto::ControlService {
 public:
  encryption::PrivateKey server = encryption::PrivateKey::generate();
  // Must belong to the private key the client under test uses: replies are sealed to it and
  // requests are opened against it.
  encryption::PublicKey device;
  // One entry per sync call, taken from the front: an error refuses the call itself, a deque
  // becomes the messages of the stream it opens.
  std::deque<RpcResult<std::deque<StreamItem>>> subscribes;
  std::deque<rpc::Status> login_refusals;
  std::map<std::string, Answer> answers;
  std::map<std::string, std::vector<Received>> received;
  // Must be set before `hang_key` or an answer's `hang` is used, as both waits dereference it.
  std::shared_ptr<async::ManualClock> hang_on;
  bool hang_key = false;
  std::optional<std::string> key_text;  // replaces the server key GetPublicKey sends
  int key_calls = 0, login_calls = 0, sync_calls = 0;

  explicit Double(encryption::PublicKey device_key) : device(device_key) {}

  SealedEnvelope sealed(std::string_view bytes, const encryption::PrivateKey* by = nullptr) {
    return *proto::seal(bytes, device, by ? *by : server);
  }
  SealedEnvelope sealed(const google::protobuf::MessageLite& m,
                        const encryption::PrivateKey* by = nullptr) {
    return sealed(m.SerializeAsString(), by);
  }
  StreamItem update(std::optional<std::uint64_t> serial) {
    pb::DeviceStateUpdate u;
    // Only nullopt leaves the snapshot out; a serial of 0 still creates one, so the two cases
    // differ on the wire.
    if (serial) u.mutable_snapshot()->set_revision(*serial);
    return std::optional<SealedEnvelope>(sealed(u));
  }

  Task<RpcResult<pb::PublicKeyResponse>> get_server_key() override {
    ++key_calls;
    if (hang_key) co_await async::sleep_for(*hang_on, std::chrono::hours(1));
    pb::PublicKeyResponse r;
    r.set_server_key(key_text.value_or(server.public_key().to_base64()));
    co_return r;
  }
  Task<RpcResult<SealedEnvelope>> login(PreparedRequest request) override {
    ++login_calls;
    // With one refusal queued, the first login fails with that status and the second falls through
    // to the scripted answer. The refused request is recorded too, so `received` holds both.
    if (!login_refusals.empty()) {
      auto s = login_refusals.front();
      login_refusals.pop_front();
      record("Authenticate", request);
      co_return tl::unexpected(s);
    }
    // An unscripted login succeeds with a sealed empty plaintext, whereas the other methods that
    // go through answer() fail as Unimplemented.
    if (!answers.contains("Authenticate")) answers["Authenticate"] = {};
    co_return co_await answer("Authenticate", std::move(request));
  }
  // The request is dropped without being opened, so `received` has no entry for it; `sync_calls`
  // is the trace it leaves.
  Task<RpcResult<std::unique_ptr<proto::SyncMessageStream>>> sync(SealedEnvelope) override {
    ++sync_calls;
    if (subscribes.empty())
      co_return tl::unexpected(rpc::Status::make(rpc::StatusCode::Unavailable, "none"));
    auto next = std::move(subscribes.front());
    subscribes.pop_front();
    if (!next) co_return tl::unexpected(next.error());
    co_return std::unique_ptr<proto::SyncMessageStream>(
        std::make_unique<ScriptedStream>(std::move(*next)));
  }
  Task<RpcResult<SealedEnvelope>> list_my_tenants(SealedEnvelope r) override {
    // This method gets a bare envelope, so it is wrapped with empty metadata to share answer()
    // with the calls that carry some.
    return answer("ListTenants", {std::move(r), {}});
  }
  Task<RpcResult<SealedEnvelope>> list_second_factors(PreparedRequest r) override {
    return answer("ListSecondFactors", std::move(r));
  }
  Task<RpcResult<SealedEnvelope>> prove_second_factor(PreparedRequest r) override {
    return answer("ProveSecondFactor", std::move(r));
  }
  Task<RpcResult<SealedEnvelope>> challenge_security_key(PreparedRequest r) override {
    return answer("ChallengeSecurityKey", std::move(r));
  }
  Task<RpcResult<SealedEnvelope>> send_second_factor_code(PreparedRequest r) override {
    return answer("SendSecondFactorCode", std::move(r));
  }
  Task<RpcResult<SealedEnvelope>> send_verification_email(PreparedRequest r) override {
    return answer("SendVerificationEmail", std::move(r));
  }
  Task<RpcResult<SealedEnvelope>> start_second_factor_enrolment(PreparedRequest r) override {
    return answer("StartSecondFactorEnrolment", std::move(r));
  }
  Task<RpcResult<SealedEnvelope>> confirm_second_factor_enrolment(PreparedRequest r) override {
    return answer("ConfirmSecondFactorEnrolment", std::move(r));
  }
  Task<RpcResult<SealedEnvelope>> get_pkce_authorization_flow(SealedEnvelope r) override {
    return answer("GetBrowserLoginConfig", {std::move(r), {}});
  }
  Task<RpcResult<SealedEnvelope>> get_device_authorization_flow(SealedEnvelope r) override {
    return answer("GetDeviceCodeConfig", {std::move(r), {}});
  }

 private:
  void record(const std::string& method, const PreparedRequest& request) {
    auto opened = proto::open(request.message, device, server);
    Received r;
    if (opened) r.plaintext.assign(reinterpret_cast<const char*>(opened->data()), opened->size());
    r.sealed_bytes = request.message.ciphertext().size();
    r.metadata = request.metadata;
    received[method].push_back(std::move(r));
  }
  // Both parameters are taken by value because the callers above return this task without awaiting
  // it: references to their arguments would dangle once it runs.
  Task<RpcResult<SealedEnvelope>> answer(std::string method, PreparedRequest request) {
    record(method, request);
    auto it = answers.find(method);
    if (it == answers.end())
      co_return tl::unexpected(rpc::Status::make(rpc::StatusCode::Unimplemented, "no script"));
    // Copied, so changes to `answers` during the wait below do not affect a call already in
    // progress.
    const Answer answer = it->second;
    // A hang comes before the outcome: if the clock does pass the hour, the call still ends with
    // its status or sealed plaintext.
    if (answer.hang) co_await async::sleep_for(*hang_on, std::chrono::hours(1));
    if (answer.status) co_return tl::unexpected(*answer.status);
    co_return sealed(answer.plaintext);
  }
};

}  // namespace orvane::mgmt_client::test_double
