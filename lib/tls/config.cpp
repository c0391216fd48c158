/*
 * Turns caller input into the three things a client session needs: trust anchors, the name to
 * verify and an OpenSSL context. Certificates from memory, a file or the embedded bundle end up in
 * a reference-counted X509 store, and building stops at the first certificate that fails. Host
 * text is tried as a DNS name first and as an IP literal second. The configuration step then binds
 * a store, protocol versions, peer verification and the ALPN list into one context that sessions
 * share.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "lib/files/files.h"
#include "lib/tls/tls.h"
#include "lib/trust_anchors/trust_anchors.h"

namespace tls {
namespace {

// This is 8,388,608 bytes, far below the INT32_MAX limit in from_pem, so a file within the cap
// cannot fail there because of its size.
constexpr std::size_t kMaxBundleBytes = 8 * 1024 * 1024;

// The store pointer is null when allocation fails, so from_pem, from_der and ClientConfig::create
// check it before use.
std::shared_ptr<x509_store_st> new_store() {
  return std::shared_ptr<x509_store_st>(X509_STORE_new(), X509_STORE_free);
}

bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// True for an empty label too; is_dns_name has already refused empty labels when it asks.
bool all_digits(std::string_view label) {
  for (char c : label) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 1 to 253 characters of labels separated by single dots, each 1 to 63 characters of letters,
// digits, "-" and "_", not starting or ending with "-", the last one not all digits; one final
// dot is allowed.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // The length check above counts the final dot. A lone "." becomes empty here and is refused by
  // the next line.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::string_view last;
  while (true) {
    const std::size_t dot = name.find('.');
    // Without a further dot, find gives npos and substr takes the whole rest, which makes it the
    // last label.
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!is_dns_label_char(c)) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !all_digits(last);
}

bool is_ip_literal(const std::string& text) {
  // inet_pton stops at a NUL, which would let "10.0.0.1\0anything" pass as 10.0.0.1.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

std::string_view to_string(Error error) {
  switch (error) {
    case Error::InvalidServerName:
      return "invalid TLS server name";
    case Error::BadCertificate:
      return "trust root is not a usable certificate";
    case Error::RootsUnreadable:
      return "trust root file could not be read";
    case Error::Config:
      return "TLS client configuration failed";
    case Error::Session:
      return "TLS session setup failed";
  }
  return "TLS error";
}

std::string_view to_string(Failure failure) {
  switch (failure) {
    case Failure::CertificateRefused:
      return "server certificate refused";
    case Failure::Protocol:
      return "TLS protocol error";
    case Failure::Closed:
      return "TLS session closed by the server";
    case Failure::NotReady:
      return "TLS handshake not complete";
  }
  return "TLS failure";
}

RootStore::RootStore() : store_(new_store()) {}

// Empty text, or text without any PEM block, gives an empty store and not an error; callers that
// need roots must check empty().
tl::expected<RootStore, Error> RootStore::from_pem(std::string_view pem) {
  RootStore roots;
  if (!roots.store_) return tl::unexpected(Error::Config);
  if (pem.empty()) return roots;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio || pem.size() > static_cast<std::size_t>(INT32_MAX))
    return tl::unexpected(Error::Config);
  // The loop tells the end of the text from a bad block by the last queued error, so leftovers
  // from earlier OpenSSL calls must go first.
  ERR_clear_error();
  while (true) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // PEM_read_bio_X509 returns null both at the end of the input and on a damaged block; only
      // "no start line" means that no further block follows.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      return tl::unexpected(Error::BadCertificate);
    }
    const int added = X509_STORE_add_cert(roots.store_.get(), cert);
    // The store holds its own reference after a successful add, so ours is released on either
    // outcome.
    X509_free(cert);
    if (added != 1) return tl::unexpected(Error::BadCertificate);
    ++roots.count_;
  }
  return roots;
}

tl::expected<RootStore, Error> RootStore::from_der(
    std::span<const std::vector<std::uint8_t>> certs) {
  RootStore roots;
  if (!roots.store_) return tl::unexpected(Error::Config);
  for (const auto& der : certs) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed. A 900-byte certificate in a 910-byte vector leaves p
    // ten bytes short of the end and is refused.
    if (cert == nullptr || p != der.data() + der.size()) {
      X509_free(cert);
      ERR_clear_error();
      return tl::unexpected(Error::BadCertificate);
    }
    const int added = X509_STORE_add_cert(roots.store_.get(), cert);
    X509_free(cert);
    if (added != 1) return tl::unexpected(Error::BadCertificate);
    ++roots.count_;
  }
  return roots;
}

tl::expected<RootStore, Error> RootStore::load_file(const std::filesystem::path& path) {
  auto text = files::read_capped(path, kMaxBundleBytes);
  if (!text) return tl::unexpected(Error::RootsUnreadable);
  return from_pem(*text);
}

// The static is initialised once, even with concurrent first callers; if the lambda throws, the
// next call tries again.
const RootStore& RootStore::built_in() {
  // The embedded list is ours and fixed at build time, so failing to parse it is a build fault.
  static const RootStore store = [] {
    auto parsed = from_pem(trust_anchors::builtin_pem());
    if (!parsed) throw std::logic_error("built-in trust anchors do not parse");
    return std::move(*parsed);
  }();
  return store;
}

tl::expected<ServerName, Error> ServerName::parse(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  ServerName name;
  // The order matters: a name that passes here is never tried as an address. "::1" fails on its
  // colons and falls through to the IP check, as does an empty host, which is then refused.
  if (is_dns_name(host)) {
    if (host.back() == '.') host.remove_suffix(1);
    name.text_ = std::string(host);
    return name;
  }
  name.text_ = std::string(host);
  if (!is_ip_literal(name.text_)) return tl::unexpected(Error::InvalidServerName);
  name.is_ip_ = true;
  return name;
}

tl::expected<ClientConfig, Error> ClientConfig::create(Protocol protocol, const RootStore& roots,
                                                       const std::vector<std::string>& alpn) {
  const SSL_METHOD* method = protocol == Protocol::Tls ? TLS_client_method() : DTLS_client_method();
  std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(method), SSL_CTX_free);
  if (!ctx) return tl::unexpected(Error::Config);
  // DTLS is pinned to 1.2 from both sides, while TLS gets only a lower bound.
  const bool versions = protocol == Protocol::Tls
                            ? SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1
                            : SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION) == 1 &&
                                  SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_2_VERSION) == 1;
  if (!versions || roots.native() == nullptr) {
    ERR_clear_error();
    return tl::unexpected(Error::Config);
  }
  // The context takes its own reference, so the RootStore may be destroyed before the
  // configuration.
  SSL_CTX_set1_cert_store(ctx.get(), roots.native());
  // Without SSL_VERIFY_PEER a client handshake would carry on past a certificate that does not
  // verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!alpn.empty()) {
    std::vector<unsigned char> wire;
    for (const auto& proto : alpn) {
      if (proto.empty() || proto.size() > 255) return tl::unexpected(Error::Config);
      // ALPN wire form is a length byte followed by the name, so "h2" and "http/1.1" become 3 + 9
      // = 12 bytes. One length byte is why empty names and those over 255 bytes are refused.
      wire.push_back(static_cast<unsigned char>(proto.size()));
      wire.insert(wire.end(), proto.begin(), proto.end());
    }
    // Unlike most OpenSSL setters, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx.get(), wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return tl::unexpected(Error::Config);
    }
  }
  ClientConfig config;
  config.ctx_ = std::move(ctx);
  config.protocol_ = protocol;
  return config;
}

}  // namespace tls
