/*
 * Builds, once per test binary, a small certificate hierarchy with fresh keys from make_p256_key.
 * The hierarchy is a self-signed CA, an intermediate signed by the CA, and leaves signed by the
 * intermediate or the CA. make_cert fills in a version 3 certificate and adds each extension
 * through add_ext; check turns any failed step into a std::runtime_error. build creates each
 * issuer before the certificates it signs, and the Pki members then encode the results as PEM or
 * DER for tests.
 */
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "tls_test_util.h"

namespace velk::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The context names both the issuer and the subject, so values such as "hash" and "keyid:always"
// can read their keys; on failure the extension's value string becomes the exception message.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &v3, nid, value));
  check(ext && X509_add_ext(cert, ext.get(), -1), value);
}

bssl::UniquePtr<X509> make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long not_before,
                                long not_after, bool is_ca, const char* san) {
  // Serials count up in call order and are shared by every call, so in build the CA gets 1, the
  // intermediate 2, the leaf 3 and so on.
  static long serial = 1;
  bssl::UniquePtr<X509> cert(X509_new());
  check(cert && X509_set_version(cert.get(), X509_VERSION_3) &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after),
        "validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const uint8_t*>(cn), -1, -1, 0), "cn");
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) &&
            X509_set_pubkey(cert.get(), key),
        "names");
  // The authority key identifier is only added when there is an issuer, so a self-signed CA
  // carries just its subject key identifier.
  X509* signer = issuer ? issuer : cert.get();
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (san) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()), "sign");
  return cert;
}

std::string bio_text(BIO* bio) {
  const uint8_t* data;
  size_t len;
  BIO_mem_contents(bio, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string key_pem(EVP_PKEY* key, const EVP_CIPHER* cipher, const std::string& password) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted and passes no password, so the password argument is
  // then ignored.
  PEM_write_bio_PrivateKey(bio.get(), key, cipher, cipher ? reinterpret_cast<const uint8_t*>(password.data()) : nullptr,
                           static_cast<int>(password.size()), nullptr, nullptr);
  return bio_text(bio.get());
}

Pki build() {
  Pki p;
  p.ca_key = make_p256_key();
  p.intermediate_key = make_p256_key();
  p.leaf_key = make_p256_key();
  p.other_key = make_p256_key();
  // Validity bounds are offsets in seconds from now: -day to 30 * day runs from yesterday to a
  // month ahead, while the expired leaf's -10 * day to -day ended a day ago.
  const long day = 86400;
  p.ca = make_cert("velk test CA", p.ca_key.get(), nullptr, nullptr, -day, 30 * day, true, nullptr);
  p.intermediate = make_cert("velk test intermediate", p.intermediate_key.get(), p.ca.get(), p.ca_key.get(), -day,
                             30 * day, true, nullptr);
  const char* san = "DNS:localhost,DNS:example.test,IP:127.0.0.1,IP:::1";
  p.leaf = make_cert("velk leaf", p.leaf_key.get(), p.intermediate.get(), p.intermediate_key.get(), -day, 30 * day,
                     false, san);
  // Uses leaf_key, so leaf_key_pem also matches this certificate.
  p.expired_leaf = make_cert("velk expired leaf", p.leaf_key.get(), p.intermediate.get(), p.intermediate_key.get(),
                             -10 * day, -day, false, san);
  p.cn_only_leaf = make_cert("localhost", p.leaf_key.get(), p.intermediate.get(), p.intermediate_key.get(), -day,
                             30 * day, false, nullptr);
  // Signed directly by the CA, skipping the intermediate, and with its own key.
  p.other_leaf =
      make_cert("other", p.other_key.get(), p.ca.get(), p.ca_key.get(), -day, 30 * day, false, "DNS:other.test");
  return p;
}

}  // namespace

std::string pem(X509* cert) { return to_pem(cert); }

std::vector<uint8_t> der(X509* cert) {
  uint8_t* buf = nullptr;
  const int len = i2d_X509(cert, &buf);
  // i2d_X509 allocates buf when given a null pointer; a negative length yields an empty vector.
  std::vector<uint8_t> out(buf, buf + (len > 0 ? len : 0));
  OPENSSL_free(buf);
  return out;
}

std::string Pki::ca_pem() const { return pem(ca.get()); }
std::vector<uint8_t> Pki::ca_der() const { return der(ca.get()); }
std::string Pki::leaf_key_pem() const { return key_pem(leaf_key.get(), nullptr, ""); }
std::string Pki::encrypted_leaf_key_pem(const std::string& password) const {
  return key_pem(leaf_key.get(), EVP_aes_256_cbc(), password);
}
// The leaf's key is always appended, so only certificates made with leaf_key (leaf, expired_leaf,
// cn_only_leaf) form a matching pair.
std::string Pki::chain_pem(X509* leaf_cert) const { return pem(leaf_cert) + pem(intermediate.get()) + leaf_key_pem(); }
std::string Pki::other_chain_pem() const { return pem(other_leaf.get()) + key_pem(other_key.get(), nullptr, ""); }

const Pki& pki() {
  // Built on the first call; if build throws, the next call tries again.
  static const Pki instance = build();
  return instance;
}

}  // namespace velk::test
