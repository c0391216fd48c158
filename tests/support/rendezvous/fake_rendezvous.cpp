/*
 * Runs an in-process TLS gRPC server whose two methods pass envelopes between clients through
 * per-peer mailboxes. Open registers a mailbox and stays in a loop writing out what lands in it;
 * Deliver and the inject calls append to it, and the switches change what the handlers do.
 * Handlers run on gRPC threads and tests on their own, so state is shared under one mutex, with
 * one condition variable announcing changes. The lock is dropped around stream writes. Separate
 * static helpers seal and open boxes with libsodium.
 */
#include "tests/support/rendezvous/fake_rendezvous.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "proto/rendezvous/rendezvous.grpc.pb.h"
#include "tests/support/turn/test_pki.h"

namespace rendezvous_test {
namespace {

// The gRPC server's worker threads are detached and can still be ending while the process
// exits; OpenSSL's exit-time cleanup would drop their per-thread state unfreed (reported as a
// leak of the test). Without it the state is freed when its thread ends.
[[maybe_unused]] const bool kNoOpenSslExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Cancelling a call does not signal the condition variable, so a waiting handler wakes this often
// to check for it.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Succeeds only when the text decodes to exactly `size` bytes: longer input overruns the limit and
// fails in libsodium, shorter input fails the length check.
bool unb64(const std::string& text, unsigned char* out, std::size_t size) {
  std::size_t len = 0;
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &len, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         len == size;
}

// Copies keys and values, since gRPC's string references point into memory owned by the call;
// repeated keys are kept.
std::multimap<std::string, std::string> metadata_of(const grpc::ServerContext& context) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : context.client_metadata()) {
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

// Makes `message` encode to exactly `bytes`: every field lands among the unknown fields, which
// serialise back in order, unchecked against the schema.
bool set_wire_bytes(google::protobuf::Message& message, const std::string& bytes) {
  message.Clear();
  // The comparison rejects bytes that parse but encode differently. For example, 08 81 00 is field
  // 1 with value 1 in a longer varint; it comes back as 08 01, so the result is false.
  return message.GetReflection()->MutableUnknownFields(&message)->ParseFromString(bytes) &&
         message.SerializeAsString() == bytes;
}

// Shared by the stream map and the Open handler that drains it, so it stays valid for the handler
// after its map entry is replaced or erased. Read and written under Impl's mutex.
struct Mailbox {
  std::deque<std::string> items;
  std::optional<grpc::Status> end;  // ends the stream once its items are sent
};

}  // namespace

// The waiters on `changed` have different conditions, so changes are announced with notify_all and
// each waiter tests its own.
struct FakeRendezvous::Impl final : pb::RendezvousService::Service {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Registration registration = Registration::Present;
  bool hang = false;
  bool stopping = false;
  std::optional<int> end_after;
  grpc::Status end_status;
  std::deque<grpc::Status> refusals;
  DeliverReply deliver_reply;
  // Keyed by the peer id sent to Open but looked up by Deliver with the envelope's recipient key,
  // so routing works only if a client uses the same string for both.
  std::map<std::string, std::shared_ptr<Mailbox>> streams;
  std::map<std::string, int> counts;
  std::vector<OpenCall> open_calls;
  std::vector<DeliverCall> deliver_calls;

  // Waits (with the lock held) until `ready` or the call is cancelled; false when cancelled.
  template <typename Ready>
  bool wait(std::unique_lock<std::mutex>& lock, grpc::ServerContext* context, Ready ready) {
    while (!ready()) {
      if (stopping || context->IsCancelled()) return false;
      changed.wait_for(lock, kPoll);
    }
    return true;
  }

  grpc::Status Open(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<pb::SealedEnvelope, pb::SealedEnvelope>* stream) override {
    OpenCall call{metadata_of(*context), {}};
    if (auto it = call.metadata.find("x-orvane-peer-id"); it != call.metadata.end())
      call.peer_id = it->second;
    std::unique_lock lock(mutex);
    // Recorded before any refusal or hang, so opens() and wait_calls also see the attempts that go
    // no further.
    open_calls.push_back(call);
    ++counts["Open"];
    changed.notify_all();
    // Refusals are used up one per Open, in the order queued, and take precedence over hang_open.
    if (!refusals.empty()) {
      auto refused = refusals.front();
      refusals.pop_front();
      return refused;
    }
    if (!wait(lock, context, [&] { return !hang; })) return grpc::Status::CANCELLED;
    // Read after the hang ends, so a test can change the registration while an Open is held. The
    // header has to be added before SendInitialMetadata below.
    if (registration != Registration::Missing) {
      context->AddInitialMetadata("x-orvane-peer-registered",
                                  registration == Registration::Present ? "1" : "");
    }
    // Copied once per stream: a later end_open_after affects new Opens, not this one.
    const auto limit = end_after;
    const auto status = end_status;
    auto mailbox = std::make_shared<Mailbox>();
    // Registered before the headers go out, so a client that has seen them can already be
    // delivered to. A second Open with the same peer id takes over the entry.
    streams[call.peer_id] = mailbox;
    changed.notify_all();
    lock.unlock();
    stream->SendInitialMetadata();
    lock.lock();

    auto finish = [&](grpc::Status outcome) {
      // Erases the entry only if it still holds this stream's mailbox; otherwise a newer Open of
      // the same peer would lose its registration.
      if (auto it = streams.find(call.peer_id); it != streams.end() && it->second == mailbox)
        streams.erase(it);
      changed.notify_all();
      return outcome;
    };
    for (int sent = 0;; ++sent) {
      // Checked before waiting: a limit of 0 ends the stream right after its headers, and a limit
      // of 2 ends it on the third pass without needing another envelope.
      if (limit && sent >= *limit) return finish(status);
      if (!wait(lock, context, [&] { return !mailbox->items.empty() || mailbox->end; }))
        return finish(grpc::Status::CANCELLED);
      // Reached with an empty queue only when an end status is set, so queued envelopes go out
      // before the stream ends.
      if (mailbox->items.empty()) return finish(*mailbox->end);
      pb::SealedEnvelope item;
      const bool exact = set_wire_bytes(item, mailbox->items.front());
      mailbox->items.pop_front();
      if (!exact) continue;
      // Write can block on a slow client; holding the mutex would stall the other handlers and the
      // test's own calls.
      lock.unlock();
      const bool written = stream->Write(item);
      lock.lock();
      if (!written) return finish(grpc::Status::CANCELLED);
    }
  }

  grpc::Status Deliver(grpc::ServerContext* context, const pb::SealedEnvelope* request,
                       pb::SealedEnvelope* reply) override {
    DeliverCall call{metadata_of(*context), *request, request->SerializeAsString()};
    std::unique_lock lock(mutex);
    deliver_calls.push_back(call);
    ++counts["Deliver"];
    changed.notify_all();
    // A copy, because the Hang case releases the lock while waiting and the test may replace the
    // reply meanwhile.
    const auto answer = deliver_reply;
    switch (answer.kind) {
      case DeliverReply::Kind::Hang:
        // A condition that is never true, so this returns only on cancellation or shutdown.
        // Neither Hang nor Fail routes the envelope.
        wait(lock, context, [] { return false; });
        return grpc::Status::CANCELLED;
      case DeliverReply::Kind::Fail:
        return answer.status;
      case DeliverReply::Kind::Full:
        *reply = *request;
        [[fallthrough]];
      case DeliverReply::Kind::Empty:
        // An envelope for a peer without an open stream is dropped, and the sender still gets OK.
        if (auto it = streams.find(request->recipient_key()); it != streams.end()) {
          it->second->items.push_back(call.bytes);
          changed.notify_all();
        }
        return grpc::Status::OK;
    }
    return grpc::Status::OK;
  }
};

FakeRendezvous::FakeRendezvous() : FakeRendezvous(ServerOptions{}) {}

FakeRendezvous::FakeRendezvous(const ServerOptions& options) : impl_(std::make_unique<Impl>()) {
  // libsodium returns 1 when it is already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  auto pki = options.pki ? *options.pki
                        : testing_turn::make_test_pki(options.dns_names, options.ip_names);
  ca_pem_ = pki.ca_pem;
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({pki.key_pem, pki.cert_pem});
  grpc::ServerBuilder builder;
  // With port 0 the system picks a free port, and gRPC stores the bound one in port_ during
  // BuildAndStart.
  builder.AddListeningPort(options.address + ":" + std::to_string(options.port),
                           grpc::SslServerCredentials(tls), &port_);
  // The server keeps a plain pointer to impl_. The class declares impl_ before server_, so the
  // server is destroyed first.
  builder.RegisterService(impl_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake rendezvous server did not start");
}

FakeRendezvous::~FakeRendezvous() {
  {
    std::lock_guard lock(impl_->mutex);
    // Makes handlers blocked in wait return CANCELLED, so most need not be cut off by the deadline
    // below.
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  // Streams of clients whose runtime is already gone never end by themselves: cancel them soon.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
}

void FakeRendezvous::set_registration(Registration registration) {
  std::lock_guard lock(impl_->mutex);
  impl_->registration = registration;
}

void FakeRendezvous::hang_open(bool hang) {
  std::lock_guard lock(impl_->mutex);
  impl_->hang = hang;
  impl_->changed.notify_all();
}

// Sets the end on mailboxes registered now; streams opened later are unaffected.
void FakeRendezvous::end_open_streams(grpc::Status status, std::optional<std::string> peer_id) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [peer, mailbox] : impl_->streams)
    if (!peer_id || peer == *peer_id) mailbox->end = status;
  impl_->changed.notify_all();
}

void FakeRendezvous::end_open_after(std::optional<int> envelopes, grpc::Status status) {
  std::lock_guard lock(impl_->mutex);
  impl_->end_after = envelopes;
  impl_->end_status = std::move(status);
}

void FakeRendezvous::refuse_open(grpc::Status status, int times) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < times; ++i) impl_->refusals.push_back(status);
}

void FakeRendezvous::set_deliver_reply(DeliverReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->deliver_reply = std::move(reply);
}

bool FakeRendezvous::inject(const std::string& peer_id, const pb::SealedEnvelope& envelope) {
  return inject_bytes(peer_id, envelope.SerializeAsString());
}

bool FakeRendezvous::inject_bytes(const std::string& peer_id, std::string bytes) {
  pb::SealedEnvelope probe;
  // Checked here so that the test gets an exception, since Open silently skips bytes it cannot
  // reproduce.
  if (!set_wire_bytes(probe, bytes))
    throw std::invalid_argument("bytes cannot be sent as they are");
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->streams.find(peer_id);
  if (it == impl_->streams.end()) return false;
  it->second->items.push_back(std::move(bytes));
  impl_->changed.notify_all();
  return true;
}

int FakeRendezvous::calls(const std::string& method) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(method);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<OpenCall> FakeRendezvous::opens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_calls;
}

std::vector<DeliverCall> FakeRendezvous::delivers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->deliver_calls;
}

bool FakeRendezvous::wait_calls(const std::string& method, int count,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    auto it = impl_->counts.find(method);
    return it != impl_->counts.end() && it->second >= count;
  });
}

// The entry appears before the headers are sent, so true does not mean that the client has
// received them.
bool FakeRendezvous::wait_registered(const std::string& peer_id,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->streams.count(peer_id) != 0; });
}

std::optional<std::string> FakeRendezvous::open_box(const pb::SealedEnvelope& envelope,
                                                    std::span<const std::uint8_t, 32> secret) {
  unsigned char sender[crypto_box_PUBLICKEYBYTES];
  const auto& c = envelope.ciphertext();
  // The ciphertext must hold at least the 24-byte nonce and 16-byte tag; this also keeps the
  // subtraction below from wrapping. 45 bytes give 5 bytes of plaintext, and exactly 40 give an
  // empty but successful result.
  if (!unb64(envelope.sender_key(), sender, sizeof sender) ||
      c.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES) {
    return std::nullopt;
  }
  std::string plain(c.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES, '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(c.data());
  // Decryption also authenticates: a wrong key or altered bytes yield nullopt, not garbled text.
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                           bytes + crypto_box_NONCEBYTES, c.size() - crypto_box_NONCEBYTES, bytes,
                           sender, secret.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

// Returns an empty string if the recipient key does not decode or encryption fails; a sealed box
// has at least 40 bytes, so the two cannot be confused.
std::string FakeRendezvous::seal_box(const std::string& plaintext, const std::string& recipient_b64,
                                     std::span<const std::uint8_t, 32> secret) {
  unsigned char recipient[crypto_box_PUBLICKEYBYTES];
  if (!unb64(recipient_b64, recipient, sizeof recipient)) return {};
  std::string out(crypto_box_NONCEBYTES + crypto_box_MACBYTES + plaintext.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // A fresh random nonce is written in front of the box, where open_box reads it back.
  randombytes_buf(bytes, crypto_box_NONCEBYTES);
  if (crypto_box_easy(bytes + crypto_box_NONCEBYTES,
                      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                      bytes, recipient, secret.data()) != 0) {
    return {};
  }
  return out;
}

}  // namespace rendezvous_test
