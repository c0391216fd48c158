/*
 * Builds a root and a server certificate in memory with OpenSSL and stores their PEM forms on
 * disk. make_test_pki signs the root with its own key, then signs the leaf with that same key, and
 * returns everything as strings and bytes. write_pki needs only that result, and failures caught
 * by check surface as std::runtime_error.
 */
#include "tests/support/turn/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace testing_turn {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok) {
  if (!ok) throw std::runtime_error("test certificate generation failed");
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr);
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" digests the subject's public key, and
  // "keyid" copies the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr);
  check(X509_add_ext(cert, ext, -1) == 1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr);
  // The encoded version counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the certificate names itself, so the CN must already be in place.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the bytes are copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_names) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "test root", nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaf's "keyid" extension reads this identifier, so it must be added before the leaf is
  // built.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0);

  Key key = new_key();
  Cert leaf = new_cert(key.get(), "test server", ca.get(), 2);
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& n : ip_names) san += (san.empty() ? "IP:" : ",IP:") + n;
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  // Signing comes last because the signature covers the extensions.
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0);

  TestPki pki{pem_of(ca.get()), pem_of(leaf.get()), pem_of(key.get()), {}};
  // A null output only measures the encoding; the second call writes it and advances p, not the
  // vector's own pointer.
  const int len = i2d_X509(ca.get(), nullptr);
  check(len > 0);
  pki.ca_der.resize(static_cast<std::size_t>(len));
  unsigned char* p = pki.ca_der.data();
  i2d_X509(ca.get(), &p);
  return pki;
}

// The folder must already exist, since opening a stream does not create it.
void write_pki(const TestPki& pki, const std::filesystem::path& dir) {
  std::ofstream(dir / "ca.pem") << pki.ca_pem;
  std::ofstream(dir / "cert.pem") << pki.cert_pem;
  std::ofstream(dir / "key.pem") << pki.key_pem;
  std::filesystem::permissions(
      dir / "key.pem", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace testing_turn
