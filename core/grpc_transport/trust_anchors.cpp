/*
 * Builds the certificate stores for TLS contexts from the built-in PEM roots and one process-wide
 * extra setting. A mutex guards that setting, and the getter returns a copy, so no reader holds a
 * reference to the shared string.
 */
#include "core/grpc_transport/trust_anchors.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "lib/trust_anchors/trust_anchors.h"

namespace orvane::grpc_transport {

namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

std::string& extra_setting() {
  static std::string pem;
  return pem;
}

void add_pem(X509_STORE* store, std::string_view pem) {
  if (pem.empty()) return;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  // Reading stops at the end or at the first block that does not parse; earlier certificates stay
  // in the store. The store takes its own reference, so the local one is freed each turn.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
}

}  // namespace

std::string_view builtin_trust_anchors_pem() {
  return trust_anchors::builtin_pem();
}

void set_extra_trust_anchors(std::string pem) {
  std::lock_guard lock(settings_mutex());
  extra_setting() = std::move(pem);
}

std::string extra_trust_anchors() {
  std::lock_guard lock(settings_mutex());
  return extra_setting();
}

X509_STORE* build_root_store(std::string_view extra_pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  add_pem(store, builtin_trust_anchors_pem());
  add_pem(store, extra_pem);
  return store;
}

}  // namespace orvane::grpc_transport
