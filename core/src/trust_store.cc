// Trust store and credentials of a Context: CA files and directories, single
// DER certificates, and the certificate chain and key presented to peers.
#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "context.h"

namespace velk {
namespace {

bssl::UniquePtr<BIO> mem_buf(std::string_view bytes) {
  return bssl::UniquePtr<BIO>(BIO_new_mem_buf(bytes.data(), static_cast<ossl_ssize_t>(bytes.size())));
}

int copy_password(char* buf, int size, int, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (buf == nullptr || size <= 0 || password == nullptr) return 0;
  const size_t n = std::min(password->size(), static_cast<size_t>(size));
  std::memcpy(buf, password->data(), n);
  return static_cast<int>(n);
}

// The store's objects, taken under the store's own lock so that a walk never
// overlaps a load into the same store.
struct ObjectsFree {
  void operator()(STACK_OF(X509_OBJECT) * objs) const { sk_X509_OBJECT_pop_free(objs, X509_OBJECT_free); }
};
using StoreObjects = std::unique_ptr<STACK_OF(X509_OBJECT), ObjectsFree>;

StoreObjects store_objects(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  return StoreObjects(store ? X509_STORE_get1_objects(store) : nullptr);
}

}  // namespace

Status Context::load_verify_locations(std::optional<std::string_view> cafile, std::optional<std::string_view> capath) {
  if (cafile && cafile->find('\0') != std::string_view::npos) {
    return CoreError::usage("cafile path contains a NUL byte");
  }
  if (!cafile && !capath) return CoreError::usage("load_verify_locations() needs at least one of cafile / capath");
  if (capath && capath->find('\0') != std::string_view::npos) {
    return CoreError::usage("capath path contains a NUL byte");
  }
  const std::string file(cafile.value_or("")), dir(capath.value_or(""));
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  if (SSL_CTX_load_verify_locations(ssl_ctx_.get(), cafile ? file.c_str() : nullptr, capath ? dir.c_str() : nullptr) !=
      1) {
    return error_from_queue("SSL_CTX_load_verify_locations");
  }
  shared_->trust.note("cafile", cafile ? file : std::string_view("\0", 1));
  shared_->trust.note("capath", capath ? dir : std::string_view("\0", 1));
  return Ok{};
}

Status Context::load_default_certs() {
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  if (SSL_CTX_set_default_verify_paths(ssl_ctx_.get()) != 1) {
    return error_from_queue("SSL_CTX_set_default_verify_paths");
  }
  shared_->trust.note("default", "");
  return Ok{};
}

Status Context::add_trusted_cert_der(std::string_view der) {
  const auto* p = reinterpret_cast<const uint8_t*>(der.data());
  bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return error_from_queue("d2i_X509 (cadata)");
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ssl_ctx_.get()), cert.get()) != 1) {
    return error_from_queue("X509_STORE_add_cert");
  }
  shared_->trust.note("der", der);
  return Ok{};
}

Status Context::load_cert_chain(std::string_view cert_pem, std::optional<std::string_view> key_pem,
                                std::optional<std::string> password) {
  // Wiped on every path out of here.
  struct Wipe {
    std::optional<std::string>& p;
    ~Wipe() {
      if (p) OPENSSL_cleanse(p->data(), p->size());
    }
  } wipe{password};

  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  ERR_clear_error();
  auto certs = mem_buf(cert_pem);
  if (!certs) return error_from_queue("BIO_new_mem_buf");
  bssl::UniquePtr<X509> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!leaf) return error_from_queue("PEM_read_bio_X509 (leaf)");
  if (SSL_CTX_use_certificate(ssl_ctx_.get(), leaf.get()) != 1) return error_from_queue("SSL_CTX_use_certificate");
  leaf.reset();
  SSL_CTX_clear_chain_certs(ssl_ctx_.get());
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ssl_ctx_.get(), extra) != 1) {
      X509_free(extra);
      return error_from_queue("SSL_CTX_add_extra_chain_cert");
    }
  }
  ERR_clear_error();  // the end of the PEM input queues an error

  auto keys = mem_buf(key_pem.value_or(cert_pem));
  if (!keys) return error_from_queue("BIO_new_mem_buf");
  bssl::UniquePtr<EVP_PKEY> key(password ? PEM_read_bio_PrivateKey(keys.get(), nullptr, copy_password, &*password)
                                         : PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
  if (password) OPENSSL_cleanse(password->data(), password->size());
  if (!key) return error_from_queue("PEM_read_bio_PrivateKey");
  if (SSL_CTX_use_PrivateKey(ssl_ctx_.get(), key.get()) != 1) return error_from_queue("SSL_CTX_use_PrivateKey");
  if (SSL_CTX_check_private_key(ssl_ctx_.get()) != 1) return error_from_queue("SSL_CTX_check_private_key");
  return Ok{};
}

std::pair<uint64_t, uint64_t> Context::cert_store_counts() const {
  uint64_t certs = 0, crls = 0;
  StoreObjects objs = store_objects(ssl_ctx_.get());
  for (size_t i = 0; objs && i < sk_X509_OBJECT_num(objs.get()); i++) {
    const X509_OBJECT* obj = sk_X509_OBJECT_value(objs.get(), i);
    if (obj == nullptr) continue;
    const int type = X509_OBJECT_get_type(obj);
    if (type == X509_LU_X509) certs++;
    if (type == X509_LU_CRL) crls++;
  }
  return {certs, crls};
}

std::vector<std::vector<uint8_t>> Context::ca_certs_der() const {
  std::vector<std::vector<uint8_t>> out;
  StoreObjects objs = store_objects(ssl_ctx_.get());
  for (size_t i = 0; objs && i < sk_X509_OBJECT_num(objs.get()); i++) {
    const X509_OBJECT* obj = sk_X509_OBJECT_value(objs.get(), i);
    X509* cert = obj && X509_OBJECT_get_type(obj) == X509_LU_X509 ? X509_OBJECT_get0_X509(obj) : nullptr;
    if (cert == nullptr) continue;
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) continue;
    std::vector<uint8_t> der(static_cast<size_t>(len));
    uint8_t* p = der.data();
    if (i2d_X509(cert, &p) != len) continue;
    out.push_back(std::move(der));
  }
  return out;
}

}  // namespace velk
