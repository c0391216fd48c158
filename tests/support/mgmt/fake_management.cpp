/*
 * Runs a ControlService over TLS inside the test process and lets the test script its answers and
 * inspect what clients sent. Sealed unary calls share one path: open the envelope, run the handler
 * set for that method, seal the reply, record the exchange. Subscribe instead takes a queued
 * refusal, the live feed or the next queued script, in that order of preference. gRPC threads and
 * the test's thread meet in the Impl, whose mutex guards scripts and records and whose condition
 * variable announces new calls, opened gates and a released key request. Scripts should be in
 * place before the client makes the call they are for.
 */
#include "tests/support/mgmt/fake_management.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <thread>

#include "proto/control/control.grpc.pb.h"
#include "proto/control/error_details.pb.h"
#include "tests/support/turn/test_pki.h"

namespace mgmt_test {
namespace {

// The gRPC server's worker threads are detached and can still be ending while the process
// exits. OpenSSL's exit-time cleanup would drop their per-thread error state unfreed, which the
// leak checker then reports as a leak of the test; without that cleanup the state is freed when
// its thread ends, and OpenSSL's globals simply live until the process is gone.
[[maybe_unused]] const bool kNoOpenSslExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The encoded length counts a terminating NUL, which the resize drops: a 32-byte key needs 45
// bytes of buffer and gives 44 characters.
std::string b64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Accepts only text that decodes to exactly `size` bytes. Longer data does not fit the buffer,
// shorter data fails the length check, and stray characters are refused because no ignore set or
// end pointer is passed.
bool unb64(const std::string& text, unsigned char* out, std::size_t size) {
  std::size_t len = 0;
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &len, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         len == size;
}

// Makes `reply` encode to exactly `bytes`: cleared, every field lands among the unknown fields,
// which serialise back in order and unchecked against the schema.
grpc::Status set_wire_bytes(google::protobuf::Message& reply, const std::string& bytes) {
  reply.Clear();
  // Parsing alone is not enough, because valid bytes can come back in another form. The bytes 08
  // 81 00 parse as field 1 with value 1 but serialise as 08 01, so the comparison refuses them
  // instead of sending something the test did not ask for.
  if (!reply.GetReflection()->MutableUnknownFields(&reply)->ParseFromString(bytes) ||
      reply.SerializeAsString() != bytes) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "fake: reply bytes cannot be sent as they stand");
  }
  return grpc::Status::OK;
}

}  // namespace

// Builds an error with machine-readable details: a serialised google.rpc.Status travels in the
// gRPC status's details, holding an ErrorInfo and, if `retry` is set, a RetryInfo in whole
// seconds. Code and message are written in both the inner and the outer status so that they agree.
grpc::Status refusal(grpc::StatusCode code, std::string message, std::string reason,
                     std::string domain, std::optional<std::chrono::seconds> retry) {
  google::rpc::Status status;
  status.set_code(static_cast<int>(code));
  // Copied, not moved, since the outer status still needs the text at the end.
  status.set_message(message);
  google::rpc::ErrorInfo info;
  info.set_reason(std::move(reason));
  info.set_domain(std::move(domain));
  auto* any = status.add_details();
  any->set_type_url("type.googleapis.com/google.rpc.ErrorInfo");
  any->set_value(info.SerializeAsString());
  if (retry) {
    google::rpc::RetryInfo retry_info;
    retry_info.mutable_retry_delay()->set_seconds(retry->count());
    auto* r = status.add_details();
    r->set_type_url("type.googleapis.com/google.rpc.RetryInfo");
    r->set_value(retry_info.SerializeAsString());
  }
  return grpc::Status(code, std::move(message), status.SerializeAsString());
}

// The key pair is set on construction and then only read, so open() and seal() use it without the
// mutex. The scripts and records below are shared between threads and need it.
struct FakeManagement::Impl final : pb::ControlService::Service {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Changes just the text that GetPublicKey hands out; envelopes are still opened and sealed with
  // the real pair.
  std::optional<std::string> key_override;
  std::optional<std::string> key_reply_bytes;
  std::map<std::string, Handler> handlers;
  std::map<std::string, std::vector<Exchange>> seen;
  // Also covers GetPublicKey, which leaves no entry in `seen`.
  std::map<std::string, int> counts;
  std::deque<std::vector<StreamStep>> subscribes;
  std::deque<grpc::Status> subscribe_refusals;
  bool hang_key = false;
  // A count, not a flag: a gate opened before a stream reaches its WaitGate is kept, and each
  // WaitGate passed uses up one.
  int open_gates = 0;
  SubscribeFeed feed;

  Impl() { crypto_box_keypair(pk, sk); }

  void count(const std::string& method) {
    std::lock_guard lock(mutex);
    ++counts[method];
    changed.notify_all();
  }

  // The ciphertext field is a 24-byte nonce followed by the 16-byte MAC and the encrypted text.
  // The size check keeps the subtraction below from wrapping; a field of exactly 40 bytes can open
  // to an empty string, which is distinct from the nullopt of a failure.
  std::optional<std::string> open(const pb::SealedEnvelope& envelope) const {
    unsigned char client[crypto_box_PUBLICKEYBYTES];
    const auto& c = envelope.ciphertext();
    if (!unb64(envelope.sender_key(), client, sizeof client) ||
        c.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES) {
      return std::nullopt;
    }
    std::string plain(c.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES, '\0');
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.data());
    if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                             bytes + crypto_box_NONCEBYTES, c.size() - crypto_box_NONCEBYTES, bytes,
                             client, sk) != 0) {
      return std::nullopt;
    }
    return plain;
  }

  // Writes the layout that open() reads, under a fresh random nonce, so "hello" becomes 24 + 16 +
  // 5 = 45 bytes. The result is empty when the client's key does not decode to a full public key.
  std::string seal(const std::string& client_b64, const std::string& plaintext) const {
    unsigned char client[crypto_box_PUBLICKEYBYTES];
    if (!unb64(client_b64, client, sizeof client)) return {};
    std::string out(crypto_box_NONCEBYTES + crypto_box_MACBYTES + plaintext.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(bytes, crypto_box_NONCEBYTES);
    if (crypto_box_easy(bytes + crypto_box_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                        bytes, client, sk) != 0) {
      return {};
    }
    return out;
  }

  grpc::Status sealed(const std::string& method, grpc::ServerContext* context,
                      const pb::SealedEnvelope* request, pb::SealedEnvelope* reply) {
    Exchange exchange;
    exchange.method = method;
    auto plain = open(*request);
    // Returns before the recording step, so a call whose envelope does not open shows up in
    // neither calls() nor exchanges().
    if (!plain) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "envelope does not open");
    exchange.plaintext = std::move(*plain);
    exchange.sender_key = request->sender_key();
    for (const auto& [k, v] : context->client_metadata()) {
      exchange.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    Handler handler;
    {
      // The handler is copied under the lock but run without it. It may therefore block, or call
      // back into methods such as calls() or on(), which would deadlock on this non-recursive
      // mutex if it were still held.
      std::lock_guard lock(mutex);
      if (auto it = handlers.find(method); it != handlers.end()) handler = it->second;
    }
    grpc::Status status = grpc::Status::OK;
    if (handler) {
      status = handler(exchange);
    } else if (method == "Authenticate") {
      // Lets a client authenticate without a script; the other sealed methods need a handler.
      exchange.reply(pb::AuthenticateResponse());
    } else {
      status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no script");
    }
    if (status.ok()) {
      // Exact wire bytes win over a ready-made envelope, which wins over sealing the plaintext.
      // With none of them set, the client gets a validly sealed empty message.
      if (exchange.reply_bytes) {
        status = set_wire_bytes(*reply, *exchange.reply_bytes);
      } else if (exchange.raw_reply) {
        *reply = *exchange.raw_reply;
      } else {
        reply->set_sender_key(b64(pk, sizeof pk));
        reply->set_ciphertext(seal(request->sender_key(), exchange.reply_plaintext.value_or("")));
      }
    }
    {
      // Recorded after the handler, so the stored exchange includes the reply fields it set, and
      // refused calls are kept too. Record and count change under one lock, so wait_calls() cannot
      // wake before the exchange is there. The client may not have its reply yet at that point.
      std::lock_guard lock(mutex);
      seen[method].push_back(exchange);
      ++counts[method];
      changed.notify_all();
    }
    return status;
  }

  grpc::Status GetPublicKey(grpc::ServerContext* context, const pb::Empty*,
                            pb::PublicKeyResponse* reply) override {
    // Counted before the possible hang, so a test can wait for the request to arrive and act while
    // it is stuck.
    count("GetPublicKey");
    for (;;) {
      std::unique_lock lock(mutex);
      if (!hang_key) break;
      if (context->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      // A cancelled call does not signal the condition variable, hence the short timed wait. The
      // lock is released at the end of each pass and on the break, which lets the code below take
      // the mutex again.
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    std::lock_guard lock(mutex);
    if (key_reply_bytes) return set_wire_bytes(*reply, *key_reply_bytes);
    reply->set_server_key(key_override.value_or(b64(pk, sizeof pk)));
    reply->mutable_valid_until()->set_seconds(4102444800);
    return grpc::Status::OK;
  }

// The stringised name is the key that on(), calls() and exchanges() use, so tests must spell the
// method exactly as the RPC.
#define ORVANE_FAKE_SEALED(Name)                                                                \
  grpc::Status Name(grpc::ServerContext* c, const pb::SealedEnvelope* q, pb::SealedEnvelope* r) \
      override {                                                                                \
    return sealed(#Name, c, q, r);                                                              \
  }
  ORVANE_FAKE_SEALED(Authenticate)
  ORVANE_FAKE_SEALED(ListTenants)
  ORVANE_FAKE_SEALED(ListSecondFactors)
  ORVANE_FAKE_SEALED(ProveSecondFactor)
  ORVANE_FAKE_SEALED(ChallengeSecurityKey)
  ORVANE_FAKE_SEALED(GetDeviceCodeConfig)
  ORVANE_FAKE_SEALED(SendSecondFactorCode)
  ORVANE_FAKE_SEALED(SendVerificationEmail)
  ORVANE_FAKE_SEALED(GetBrowserLoginConfig)
  ORVANE_FAKE_SEALED(StartSecondFactorEnrolment)
  ORVANE_FAKE_SEALED(ConfirmSecondFactorEnrolment)
#undef ORVANE_FAKE_SEALED

  grpc::Status Subscribe(grpc::ServerContext* context, const pb::SealedEnvelope* request,
                         grpc::ServerWriter<pb::SealedEnvelope>* writer) override {
    Exchange exchange;
    exchange.method = "Subscribe";
    // An envelope that does not open is still recorded here, with empty plaintext; scripted
    // streams run regardless.
    exchange.plaintext = open(*request).value_or("");
    exchange.sender_key = request->sender_key();
    for (const auto& [k, v] : context->client_metadata()) {
      exchange.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    std::vector<StreamStep> steps;
    std::optional<grpc::Status> refused;
    SubscribeFeed live;
    {
      // Recording the call and taking its script happen under one lock, so two streams opened
      // together cannot get the same script. Refusals go first and leave the rest queued: with two
      // refusals and one script, the first two calls fail and the third plays the script. With
      // nothing queued, the stream opens and stays quiet.
      std::lock_guard lock(mutex);
      seen["Subscribe"].push_back(exchange);
      ++counts["Subscribe"];
      changed.notify_all();
      if (!subscribe_refusals.empty()) {
        refused = subscribe_refusals.front();
        subscribe_refusals.pop_front();
      } else if (feed) {
        live = feed;
      } else if (!subscribes.empty()) {
        steps = std::move(subscribes.front());
        subscribes.pop_front();
      }
    }
    if (refused) return *refused;
    if (live) {
      // A failed open became empty plaintext above, so the ciphertext decides: data that yields no
      // plaintext is refused, while an envelope with no ciphertext at all reaches the feed.
      if (exchange.plaintext.empty() && !request->ciphertext().empty()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "envelope does not open");
      }
      // Sends the headers now, so the client sees the stream open before the first update exists.
      writer->SendInitialMetadata();
      // gRPC allows one write at a time on a stream; the lock lets a feed send from several
      // threads. Both callbacks refer to locals of this call, so the feed must not use them after
      // it returns.
      std::mutex write_lock;
      auto send = [&](const pb::DeviceStateUpdate& update) {
        pb::SealedEnvelope item;
        item.set_sender_key(b64(pk, sizeof pk));
        item.set_ciphertext(seal(request->sender_key(), update.SerializeAsString()));
        std::lock_guard lock(write_lock);
        return !context->IsCancelled() && writer->Write(item);
      };
      auto cancelled = [&] { return context->IsCancelled(); };
      return live(exchange, send, cancelled);
    }
    writer->SendInitialMetadata();
    for (auto& step : steps) {
      if (auto* u = std::get_if<SendUpdate>(&step)) {
        pb::SealedEnvelope item;
        item.set_sender_key(b64(pk, sizeof pk));
        item.set_ciphertext(seal(request->sender_key(), u->update.SerializeAsString()));
        if (!writer->Write(item)) return grpc::Status::CANCELLED;
      } else if (auto* raw = std::get_if<SendRaw>(&step)) {
        // Sent as it stands, without sealing, so a script can deliver an envelope that the client
        // cannot open.
        if (!writer->Write(raw->envelope)) return grpc::Status::CANCELLED;
      } else if (auto* finish = std::get_if<Finish>(&step)) {
        return finish->status;
      } else if (std::holds_alternative<WaitGate>(step)) {
        // Polls every 10 ms, as a client that leaves does not signal the condition variable.
        std::unique_lock lock(mutex);
        while (open_gates == 0) {
          if (context->IsCancelled()) return grpc::Status::CANCELLED;
          changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        --open_gates;
      } else {
        // Ends the script but not the stream, which then stays open until the call is cancelled,
        // just as when the steps run out.
        break;
      }
    }
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return grpc::Status::CANCELLED;
  }
};

FakeManagement::FakeManagement() : FakeManagement(ServerOptions{}) {}

FakeManagement::FakeManagement(const ServerOptions& options) : impl_(std::make_unique<Impl>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  auto pki = options.pki ? *options.pki
                        : testing_turn::make_test_pki(options.dns_names, options.ip_names);
  ca_pem_ = pki.ca_pem;
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({pki.key_pem, pki.cert_pem});
  grpc::ServerBuilder builder;
  // With port 0 the system picks a free port. port_ gets the bound port when the server starts and
  // is 0 if binding failed, which the check below relies on.
  builder.AddListeningPort(options.address + ":" + std::to_string(options.port),
                           grpc::SslServerCredentials(tls), &port_);
  builder.RegisterService(impl_.get());
  builder.SetMaxSendMessageSize(64 * 1024 * 1024);
  // Clients ping a quiet connection every 30 s to keep it (and their Subscribe stream) alive; by
  // default the server counts such pings as abuse and ends the connection after the third one.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake management server did not start");
}

FakeManagement::~FakeManagement() {
  // Frees a stuck GetPublicKey first, then shuts down while impl_ still exists. Calls still open
  // after two seconds are cancelled, which ends the loops that watch IsCancelled(); a handler or
  // feed that ignores cancellation holds up the destructor.
  hang_public_key(false);
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

std::string FakeManagement::public_key_text() const {
  return b64(impl_->pk, sizeof impl_->pk);
}

// Applies to streams opened from now on, as a running one keeps its own copy. An empty feed brings
// the queued scripts back into use.
void FakeManagement::set_subscribe_feed(SubscribeFeed feed) {
  std::lock_guard lock(impl_->mutex);
  impl_->feed = std::move(feed);
}

// The text goes out unchecked, so it need not be a valid key; nullopt restores the real one.
void FakeManagement::set_public_key_text(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mutex);
  impl_->key_override = std::move(text);
}

std::string FakeManagement::seal_for(const std::string& client_key_b64,
                                     const std::string& plaintext) const {
  return impl_->seal(client_key_b64, plaintext);
}

// Takes precedence over set_public_key_text(), since it replaces the whole reply.
void FakeManagement::set_public_key_reply_bytes(std::optional<std::string> bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->key_reply_bytes = std::move(bytes);
}

// Replaces an earlier handler for the method, though a call already under way finishes with its
// copy. GetPublicKey and Subscribe do not consult handlers.
void FakeManagement::on(const std::string& method, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[method] = std::move(handler);
}

void FakeManagement::add_subscribe(std::vector<StreamStep> steps) {
  std::lock_guard lock(impl_->mutex);
  impl_->subscribes.push_back(std::move(steps));
}

void FakeManagement::refuse_subscribe(grpc::Status status, int times) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < times; ++i) impl_->subscribe_refusals.push_back(status);
}

void FakeManagement::hang_public_key(bool hang) {
  std::lock_guard lock(impl_->mutex);
  impl_->hang_key = hang;
  impl_->changed.notify_all();
}

void FakeManagement::open_gate() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->open_gates;
  impl_->changed.notify_all();
}

// Uses find so that asking about a method not yet called gives 0 without adding an entry.
int FakeManagement::calls(const std::string& method) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(method);
  return it == impl_->counts.end() ? 0 : it->second;
}

// Returns a copy, which the test can read while new calls are being recorded.
std::vector<Exchange> FakeManagement::exchanges(const std::string& method) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->seen.find(method);
  return it == impl_->seen.end() ? std::vector<Exchange>{} : it->second;
}

// Counts run from the server's start, not from this call: to wait for one more request, pass
// calls(method) + 1. Gives false if the limit passes first.
bool FakeManagement::wait_calls(const std::string& method, int count,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    auto it = impl_->counts.find(method);
    return it != impl_->counts.end() && it->second >= count;
  });
}

}  // namespace mgmt_test
