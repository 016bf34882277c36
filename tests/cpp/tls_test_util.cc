/*
 * Builds BoringSSL fixtures for tests: a fresh P-256 key with a self-signed certificate, PEM text,
 * server and client contexts, and a client handle and a server handle joined by memory BIOs.
 * run_handshake moves each flight between the two handles with drain and feed, optionally through
 * a tamper hook. client_hello_bytes, find_extension and last_fatal_alert inspect raw TLS records.
 */
#include "tls_test_util.h"

#include <openssl/bio.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velk::test {

bssl::UniquePtr<EVP_PKEY> make_p256_key() {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ec || !EC_KEY_generate_key(ec.get())) return nullptr;
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  // On success the EVP_PKEY owns the EC key, hence release().
  if (!key || !EVP_PKEY_assign_EC_KEY(key.get(), ec.release())) return nullptr;
  return key;
}

bssl::UniquePtr<X509> make_self_signed(EVP_PKEY* key, const std::string& dns_name) {
  bssl::UniquePtr<X509> cert(X509_new());
  // Version 3 is needed for the subjectAltName extension; validity runs from one hour ago to one
  // day ahead, so small clock skew is tolerated.
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400)) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const uint8_t*>(dns_name.c_str()), -1, -1,
                                  0) ||
      !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key)) {
    return nullptr;
  }
  const std::string san = "DNS:" + dns_name;
  bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  if (!ext || !X509_add_ext(cert.get(), ext.get(), -1) || !X509_sign(cert.get(), key, EVP_sha256())) {
    return nullptr;
  }
  return cert;
}

namespace {
std::string bio_string(BIO* bio) {
  const uint8_t* data;
  size_t len;
  // The contents point into the BIO's buffer, so they are copied before the BIO is freed.
  BIO_mem_contents(bio, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}
}  // namespace

std::string to_pem(X509* cert) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_string(bio.get());
}

std::string to_pem(EVP_PKEY* key) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_string(bio.get());
}

bssl::UniquePtr<SSL_CTX> make_server_ctx() {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  auto key = make_p256_key();
  auto cert = make_self_signed(key.get(), "localhost");
  // The context keeps its own references, so key and cert can be freed on return.
  if (!ctx || !cert || !SSL_CTX_use_certificate(ctx.get(), cert.get()) ||
      !SSL_CTX_use_PrivateKey(ctx.get(), key.get())) {
    return nullptr;
  }
  return ctx;
}

bssl::UniquePtr<SSL_CTX> make_client_ctx() {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  // With no verification, the self-signed server certificate is accepted.
  if (ctx) SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

int last_fatal_alert(const std::vector<uint8_t>& bytes) {
  int alert = -1;
  // Walks 5-byte record headers (type, version, length) and skips each body; a 2-byte alert body
  // is level then description. For 15 03 03 00 02 02 28 the type is 21 (alert) and the level 2
  // (fatal), so 0x28 = 40 is returned.
  for (size_t pos = 0; pos + 5 <= bytes.size();) {
    const size_t len = static_cast<size_t>(bytes[pos + 3] << 8 | bytes[pos + 4]);
    if (bytes[pos] == SSL3_RT_ALERT && len == 2 && pos + 7 <= bytes.size() && bytes[pos + 5] == SSL3_AL_FATAL) {
      alert = bytes[pos + 6];
    }
    pos += 5 + len;
  }
  return alert;
}

std::vector<uint8_t> drain(BIO* bio) {
  std::vector<uint8_t> out(BIO_pending(bio));
  if (!out.empty()) {
    const int n = BIO_read(bio, out.data(), static_cast<int>(out.size()));
    // A failed read leaves an empty vector rather than a negative size.
    out.resize(n > 0 ? n : 0);
  }
  return out;
}

void feed(BIO* bio, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) BIO_write(bio, bytes.data(), static_cast<int>(bytes.size()));
}

std::vector<uint8_t> client_hello_bytes(SSL_CTX* ctx, const std::function<void(SSL*)>& configure) {
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // With no input and an EOF return of -1, reads report retry rather than end of stream, so the
  // handshake stops after writing its first flight; the SSL handle owns both BIOs.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  // Runs before the handshake so its settings shape the ClientHello.
  if (configure) configure(ssl.get());
  SSL_do_handshake(ssl.get());
  return drain(out);
}

std::optional<std::vector<uint8_t>> find_extension(const std::vector<uint8_t>& record, uint16_t type) {
  CBS cbs, body, hello, session_id, ciphers, compression, extensions;
  uint8_t content_type, msg_type;
  uint16_t version;
  CBS_init(&cbs, record.data(), record.size());
  // Parses one record: type, 2-byte version skipped, length-prefixed body; then handshake type,
  // 24-bit length, client version, 32-byte random skipped, session id, cipher suites, compression
  // and extensions. Record and message types are not checked, and any short field gives nullopt.
  if (!CBS_get_u8(&cbs, &content_type) || !CBS_skip(&cbs, 2) || !CBS_get_u16_length_prefixed(&cbs, &body) ||
      !CBS_get_u8(&body, &msg_type) || !CBS_get_u24_length_prefixed(&body, &hello) || !CBS_get_u16(&hello, &version) ||
      !CBS_skip(&hello, 32) || !CBS_get_u8_length_prefixed(&hello, &session_id) ||
      !CBS_get_u16_length_prefixed(&hello, &ciphers) || !CBS_get_u8_length_prefixed(&hello, &compression) ||
      !CBS_get_u16_length_prefixed(&hello, &extensions)) {
    return std::nullopt;
  }
  while (CBS_len(&extensions) > 0) {
    uint16_t ext_type;
    CBS ext_body;
    if (!CBS_get_u16(&extensions, &ext_type) || !CBS_get_u16_length_prefixed(&extensions, &ext_body)) {
      return std::nullopt;
    }
    if (ext_type == type) {
      return std::vector<uint8_t>(CBS_data(&ext_body), CBS_data(&ext_body) + CBS_len(&ext_body));
    }
  }
  return std::nullopt;
}

MemoryPair make_memory_pair(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  MemoryPair p;
  p.client.reset(SSL_new(client_ctx));
  p.server.reset(SSL_new(server_ctx));
  p.client_in = BIO_new(BIO_s_mem());
  p.client_out = BIO_new(BIO_s_mem());
  p.server_in = BIO_new(BIO_s_mem());
  p.server_out = BIO_new(BIO_s_mem());
  // An empty read on an inbound BIO then means want-read, not end of stream.
  for (BIO* b : {p.client_in, p.server_in}) BIO_set_mem_eof_return(b, -1);
  // Each handle owns its BIOs; the raw pointers stay valid only as long as the handles do.
  SSL_set_bio(p.client.get(), p.client_in, p.client_out);
  SSL_set_bio(p.server.get(), p.server_in, p.server_out);
  SSL_set_connect_state(p.client.get());
  SSL_set_accept_state(p.server.get());
  return p;
}

bool run_handshake(MemoryPair& pair, const std::function<void(std::vector<uint8_t>&, bool)>& tamper) {
  bool client_done = false, server_done = false;
  // Runs at most 16 rounds; a finished side is not stepped again, but its output is still drained
  // and delivered each round.
  for (int round = 0; round < 16 && !(client_done && server_done); round++) {
    if (!client_done) {
      const int ret = SSL_do_handshake(pair.client.get());
      if (ret == 1) {
        client_done = true;
      } else if (SSL_get_error(pair.client.get(), ret) != SSL_ERROR_WANT_READ) {
        return false;
      }
    }
    auto to_server = drain(pair.client_out);
    // tamper sees only non-empty flights, with false for the client-to-server direction.
    if (tamper && !to_server.empty()) tamper(to_server, false);
    feed(pair.server_in, to_server);
    if (!server_done) {
      const int ret = SSL_do_handshake(pair.server.get());
      if (ret == 1) {
        server_done = true;
      } else if (SSL_get_error(pair.server.get(), ret) != SSL_ERROR_WANT_READ) {
        return false;
      }
    }
    auto to_client = drain(pair.server_out);
    if (tamper && !to_client.empty()) tamper(to_client, true);
    feed(pair.client_in, to_client);
  }
  return client_done && server_done;
}

}  // namespace velk::test
