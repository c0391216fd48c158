/*
 * Provides a gRPC echo server for transport tests and the throwaway certificates it can serve
 * with. TestPki drives the openssl command line to fill a temporary directory with a CA and the
 * leaves it signs, and EchoServer loads a key and certificate from such files or listens in
 * plaintext. Each request tells EchoService how to behave: what to echo, how long to wait and
 * which status to end with. The service and its server share one EchoStats object, in which the
 * handlers count calls, cancellations and stream writes.
 */
#include "tests/support/grpc_fake/fake_server.h"

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "echo.grpc.pb.h"

namespace transport_test {

namespace {

// The gRPC server's worker threads are detached and can still be ending while the process
// exits; OpenSSL's exit-time cleanup would drop their per-thread state unfreed (reported as a
// leak of the test). Without it the state is freed when its thread ends.
[[maybe_unused]] const bool kNoOpenSslExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Runs the command through the shell with its output discarded; any result but 0 throws, so a
// failed openssl step stops the setup at once.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

// Needs ca.pem and ca.key in the directory already. The temporary stream is closed at the end of
// its statement, so the .ext file is complete on disk before openssl reads it. -nodes leaves the
// key unencrypted, so it loads without a passphrase.
void make_leaf(const std::filesystem::path& dir, const std::string& name, const std::string& san) {
  const auto d = dir.string();
  std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n"
                                       << "basicConstraints=CA:FALSE\n"
                                       << "extendedKeyUsage=serverAuth\n";
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
      " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr");
  run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name +
      ".pem");
}

// Sleeps in 5 ms steps so that a cancelled call ends its handler early; true means the whole delay
// passed. The last check catches a cancellation that came during the final sleep.
bool wait_cancellable(grpc::ServerContext* context, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (context->IsCancelled()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !context->IsCancelled();
}

grpc::Status requested_status(const EchoRequest& request) {
  return grpc::Status(static_cast<grpc::StatusCode>(request.status_code()),
                      request.status_message(), request.status_details());
}

// Handlers call this before anything else because initial metadata leaves with the first message.
// Trailing metadata travels with the status, so it arrives on failed calls too. Values are copied
// by length, since they are not null-terminated and a "-bin" value may contain zero bytes.
void echo_metadata(grpc::ServerContext* context) {
  auto it = context->client_metadata().find("x-echo");
  if (it != context->client_metadata().end()) {
    std::string value(it->second.data(), it->second.size());
    context->AddInitialMetadata("x-echo", value);
    context->AddTrailingMetadata("x-echo-trailer", value);
  }
  auto bin = context->client_metadata().find("x-echo-bin");
  if (bin != context->client_metadata().end()) {
    context->AddTrailingMetadata("x-echo-bin", std::string(bin->second.data(), bin->second.size()));
  }
}

}  // namespace

TestPki::TestPki() {
  char tmpl[] = "/tmp/orvane-pki-XXXXXX";
  dir = ::mkdtemp(tmpl);
  const auto d = dir.string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=orvane-test-ca -keyout " +
      d + "/ca.key -out " + d + "/ca.pem");
  make_leaf(dir, "server", "DNS:localhost,IP:127.0.0.1,IP:::1");
  make_leaf(dir, "wrong", "DNS:other.example");
  make_leaf(dir, "iponly", "IP:127.0.0.1");
  ca_cert = dir / "ca.pem";
  server_cert = dir / "server.pem";
  server_key = dir / "server.key";
  wrong_cert = dir / "wrong.pem";
  wrong_key = dir / "wrong.key";
  ip_only_cert = dir / "iponly.pem";
  ip_only_key = dir / "iponly.key";
  ca_pem = read(ca_cert);
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir, ec);
}

// A file that cannot be opened yields an empty string, not an exception.
std::string TestPki::read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EchoService final : public Echo::Service {
 public:
  explicit EchoService(std::shared_ptr<EchoStats> stats) : stats_(std::move(stats)) {}

  grpc::Status Unary(grpc::ServerContext* context, const EchoRequest* request,
                     EchoReply* reply) override {
    ++stats_->calls;
    echo_metadata(context);
    // The delay comes before the status check, so a request with both waits first and then fails.
    if (request->delay_ms() > 0 && !wait_cancellable(context, request->delay_ms())) {
      ++stats_->cancelled;
      return grpc::Status::CANCELLED;
    }
    if (request->status_code() != 0) return requested_status(*request);
    std::string text = request->text();
    if (text == "authority?") {
      auto authority = context->ExperimentalGetAuthority();
      text.assign(authority.data(), authority.size());
    }
    // Sets the exact length: "abc" with a reply size of 5 becomes "abcxx", and with 2 it becomes
    // "ab".
    if (request->reply_size() > 0)
      text.resize(static_cast<std::size_t>(request->reply_size()), 'x');
    reply->set_text(text);
    return grpc::Status::OK;
  }

  grpc::Status ServerStream(grpc::ServerContext* context, const EchoRequest* request,
                            grpc::ServerWriter<EchoReply>* writer) override {
    ++stats_->calls;
    echo_metadata(context);
    for (int i = 0; i < request->count(); ++i) {
      // The delay applies before each message, so a count of 3 with 10 ms takes at least 30 ms.
      // The requested status follows only after all messages.
      if (request->delay_ms() > 0 && !wait_cancellable(context, request->delay_ms())) {
        ++stats_->cancelled;
        return grpc::Status::CANCELLED;
      }
      EchoReply reply;
      reply.set_text(request->text());
      reply.set_index(i);
      // Write returns false once the call is broken, which is counted as a cancellation.
      if (!writer->Write(reply)) {
        ++stats_->cancelled;
        return grpc::Status::CANCELLED;
      }
      ++stats_->stream_writes;
    }
    if (request->status_code() != 0) return requested_status(*request);
    return grpc::Status::OK;
  }

  grpc::Status Bidi(grpc::ServerContext* context,
                    grpc::ServerReaderWriter<EchoReply, EchoRequest>* stream) override {
    ++stats_->calls;
    echo_metadata(context);
    EchoRequest request;
    int index = 0;
    while (stream->Read(&request)) {
      if (request.status_code() != 0) return requested_status(request);
      EchoReply reply;
      reply.set_text(request.text());
      reply.set_index(index++);
      stream->Write(reply);
    }
    // Read returns false both when the client has finished sending and when the call was
    // cancelled; this check tells them apart.
    if (context->IsCancelled()) ++stats_->cancelled;
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<EchoStats> stats_;
};

EchoServer::EchoServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                       int port)
    : stats_(std::make_shared<EchoStats>()), service_(std::make_unique<EchoService>(stats_)) {
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({TestPki::read(key), TestPki::read(cert)});
  grpc::ServerBuilder builder;
  // BuildAndStart stores the port actually bound in port_, so passing port 0 lets the system
  // choose one.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(ssl),
                           &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("echo server failed to start");
}

EchoServer::EchoServer(Plaintext, int port)
    : stats_(std::make_shared<EchoStats>()), service_(std::make_unique<EchoService>(stats_)) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("echo server failed to start");
}

EchoServer::~EchoServer() {
  // Calls still running after 200 ms are cancelled, which handlers waiting in wait_cancellable
  // notice at their next poll.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
}

void EchoServer::wait() {
  server_->Wait();
}

}  // namespace transport_test
