// A throw-away certificate authority and server certificate made at test time, so that no key
// is ever committed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_turn {

struct TestPki {
  std::string ca_pem;
  std::string cert_pem;  // the server's certificate, issued by the CA
  std::string key_pem;   // the server's private key
  std::vector<unsigned char> ca_der;
};

// A server certificate for the given DNS names and IP literals.
TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_names);

// Writes ca.pem, cert.pem and key.pem into `dir`.
void write_pki(const TestPki& pki, const std::filesystem::path& dir);

}  // namespace testing_turn
