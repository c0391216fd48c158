/*
 * Runs a blocking TLS server on a loopback port for tests to connect to. The constructor loads the
 * certificate, opens the listener and starts one thread, which accepts connections in a loop and
 * performs each handshake in turn. What a client offered is stored in members that the test reads
 * from its own thread. Connections and sessions are kept until the destructor, which first stops
 * the loop and then frees them.
 */
#include "tests/core/grpc_transport/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace transport_test {

namespace {

int select_none(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in,
                unsigned int inlen, void* arg) {
  auto* out = static_cast<std::string*>(arg);
  std::string list;
  // The list is a run of names, each preceded by a length byte: the bytes 2, 'h', '2' give "h2".
  for (unsigned i = 0; i < inlen;) {
    const unsigned n = in[i++];
    if (!list.empty()) list += ",";
    list.append(reinterpret_cast<const char*>(in + i), n);
    i += n;
  }
  (void)ssl;
  *out = list;
  // NOACK lets the handshake go on with no protocol selected.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

TlsPeer::TlsPeer() : TlsPeer({}, {}) {}

TlsPeer::TlsPeer(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // OpenSSL writes to the socket with plain write(): a client that hangs up mid-handshake must
  // not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // Without a certificate ctx_ stays null, which makes serve() accept connections and leave them
  // unanswered.
  if (!cert.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS peer: bad certificate");
    }
    SSL_CTX_set_alpn_select_cb(ctx, &select_none, &client_alpn_);
    ctx_ = ctx;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("TLS peer: listen failed");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// Shutting the listener down wakes the blocked accept4, which then fails and ends serve(). The
// join must come before the cleanup because the thread uses the same sessions and descriptors.
TlsPeer::~TlsPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  for (void* s : sessions_) SSL_free(static_cast<SSL*>(s));
  for (int fd : held_) ::close(fd);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

boost::asio::ip::tcp::endpoint TlsPeer::endpoint() const {
  return {boost::asio::ip::make_address("127.0.0.1"), port_};
}

std::string TlsPeer::server_name() const {
  std::lock_guard lock(mutex_);
  return server_name_;
}

std::string TlsPeer::client_alpn() const {
  std::lock_guard lock(mutex_);
  return client_alpn_;
}

void TlsPeer::serve() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted_;
    // Held in the silent case too, so the client sees an open connection and not a hang-up.
    held_.push_back(fd);
    if (!ctx_) continue;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    sessions_.push_back(ssl);
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mutex_);
      server_name_ = name ? name : "";
      // Counted after the name is stored, so a test that has seen the count rise reads the name of
      // that handshake.
      ++handshakes_;
    }
  }
}

}  // namespace transport_test
