// Certificates and keys made at test time: a CA, an intermediate, leaves
// with DNS and IP names, an expired leaf, a leaf named only in its subject
// CN, and PEM encodings (one key encrypted).
#pragma once

#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace velk::test {

struct Pki {
  bssl::UniquePtr<EVP_PKEY> ca_key, intermediate_key, leaf_key, other_key;
  bssl::UniquePtr<X509> ca, intermediate;
  bssl::UniquePtr<X509> leaf;          // DNS: localhost, example.test; IP: 127.0.0.1, ::1 (by intermediate)
  bssl::UniquePtr<X509> expired_leaf;  // as leaf, but expired (by intermediate)
  bssl::UniquePtr<X509> cn_only_leaf;  // subject CN=localhost, no SAN (by intermediate)
  bssl::UniquePtr<X509> other_leaf;    // DNS: other.test, signed by the CA with other_key

  std::string ca_pem() const;
  std::vector<uint8_t> ca_der() const;
  // Leaf, then intermediate, then the leaf's key: a combined PEM file.
  std::string chain_pem(X509* leaf_cert) const;
  std::string leaf_key_pem() const;
  std::string encrypted_leaf_key_pem(const std::string& password) const;
  std::string other_chain_pem() const;  // other_leaf + other_key
};

// Built once per test binary.
const Pki& pki();

std::string pem(X509* cert);
std::vector<uint8_t> der(X509* cert);

}  // namespace velk::test
