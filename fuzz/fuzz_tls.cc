#include "fuzz_tls.h"

#include <cstdlib>

#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace velk::fuzz {
namespace {

void check(bool ok) {
  if (!ok) abort();
}

std::string pem_of(bool (*write)(BIO*, void*), void* obj) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get(), obj));
  const uint8_t* data = nullptr;
  size_t len = 0;
  check(BIO_mem_contents(bio.get(), &data, &len) == 1);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// A self-signed P-256 certificate for "fuzz.test" and its key, as PEM.
std::string credentials_pem() {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  check(ec && EC_KEY_generate_key(ec.get()));
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  check(key && EVP_PKEY_assign_EC_KEY(key.get(), ec.release()));
  bssl::UniquePtr<X509> cert(X509_new());
  check(cert && X509_set_version(cert.get(), X509_VERSION_3));
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1));
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr);
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365) != nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>("fuzz.test"), -1, -1, 0));
  check(X509_set_issuer_name(cert.get(), name));
  check(X509_set_pubkey(cert.get(), key.get()));
  check(X509_sign(cert.get(), key.get(), EVP_sha256()));
  return pem_of([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)) == 1; }, cert.get()) +
         pem_of(
             [](BIO* b, void* k) {
               return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr) ==
                      1;
             },
             key.get());
}

bool wants_more(const CoreError& e) { return e.kind() == ErrorKind::WantRead || e.kind() == ErrorKind::WantWrite; }

}  // namespace

std::unique_ptr<Context> server_context() {
  auto ctx = std::move(Context::create(true)).value();
  static const std::string pem = credentials_pem();
  check(ctx->load_cert_chain(pem, std::nullopt, std::nullopt).ok());
  check(ctx->set_alpn_protocols({"h2", "http/1.1"}).ok());
  return ctx;
}

std::unique_ptr<Context> client_context() {
  auto ctx = std::move(Context::create(false)).value();
  check(ctx->set_check_hostname(false).ok());
  ctx->set_verify_mode(0);
  check(ctx->set_alpn_protocols({"h2", "http/1.1"}).ok());
  return ctx;
}

Endpoint wrap(const Context& ctx, bool server) {
  Endpoint e{std::move(MemoryBio::create()).value(), std::move(MemoryBio::create()).value(), nullptr};
  auto conn =
      ctx.wrap_bio(*e.in, *e.out, server ? std::nullopt : std::optional<std::string_view>("fuzz.test"), nullptr);
  check(conn.ok());
  e.conn = std::move(conn).value();
  return e;
}

void drive(Endpoint& e) {
  for (int i = 0; i < 8; i++) {
    auto hs = e.conn->do_handshake();
    if (!hs.ok()) {
      if (!wants_more(hs.error())) return;
      if (e.in->pending() == 0) return;
      continue;
    }
    for (int j = 0; j < 8; j++) {
      auto data = e.conn->read(16384);
      if (!data.ok()) return;
    }
    return;
  }
}

std::vector<std::string> real_server_flights() {
  std::vector<std::string> flights;
  for (TlsVersion max : {TlsVersion::Tls1_3, TlsVersion::Tls1_2}) {
    auto server_ctx = server_context();
    check(server_ctx->set_version_bounds(TlsVersion::Tls1_2, max).ok());
    auto client_ctx = client_context();
    Endpoint client = wrap(*client_ctx, false);
    Endpoint server = wrap(*server_ctx, true);
    std::string flight;
    for (int round = 0; round < 6; round++) {
      (void)client.conn->do_handshake();
      auto hello = std::move(client.out->read(std::nullopt)).value();
      check(server.in->write(std::string_view(reinterpret_cast<const char*>(hello.data()), hello.size())).ok());
      (void)server.conn->do_handshake();
      auto reply = std::move(server.out->read(std::nullopt)).value();
      const std::string bytes(reinterpret_cast<const char*>(reply.data()), reply.size());
      flight += bytes;
      check(client.in->write(bytes).ok());
    }
    flights.push_back(flight);
  }
  return flights;
}

}  // namespace velk::fuzz
