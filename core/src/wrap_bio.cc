// Context::wrap_bio: a new connection over two memory pipes.
#include <arpa/inet.h>

#include <openssl/x509.h>

#include "connection.h"
#include "context.h"
#include "fingerprint/apply.h"
#include "memory_bio.h"
#include "server_fp.h"
#include "session.h"
#include "session_identity.h"

namespace velk {
namespace {

// The whole text is an IPv4 dotted-decimal or a standard IPv6 address.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Status set_server_name(SSL* ssl, const std::string& host, bool check_hostname) {
  if (is_ip_literal(host)) {
    // No SNI for an address; match it against the certificate's IP entries.
    if (check_hostname && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return error_from_queue("X509_VERIFY_PARAM_set1_ip_asc");
    }
    return Ok{};
  }
  SSL_set_tlsext_host_name(ssl, host.c_str());
  if (check_hostname) {
    if (SSL_set1_host(ssl, host.c_str()) != 1) return error_from_queue("SSL_set1_host");
    X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  }
  return Ok{};
}

}  // namespace

Result<std::unique_ptr<Connection>> Context::wrap_bio(MemoryBio& incoming, MemoryBio& outgoing,
                                                      std::optional<std::string_view> server_hostname,
                                                      const Session* session) const {
  const bool check_hostname = check_hostname_.get();
  if (!is_server_ && !server_hostname && check_hostname) {
    return CoreError::usage("server_hostname is required when check_hostname is True");
  }
  if (!is_server_ && server_hostname && server_hostname->find('\0') != std::string_view::npos) {
    return CoreError::usage("server_hostname contains a NUL byte");
  }
  // SSL_new copies from the SSL_CTX: no write may run meanwhile.
  auto gate = shared_->gate.use();
  bssl::UniquePtr<SSL> ssl(SSL_new(ssl_ctx_.get()));
  if (!ssl) return error_from_queue("SSL_new");
  BIO_up_ref(incoming.handle());
  BIO_up_ref(outgoing.handle());
  SSL_set_bio(ssl.get(), incoming.handle(), outgoing.handle());
  const uint64_t verify_flags = apply_verify_settings(ssl.get(), 0);

  if (is_server_) {
    SSL_set_accept_state(ssl.get());
    if (!attach_capture_slot(ssl.get())) return error_from_queue("SSL_set_ex_data");
    // From here on the connection owns the handle and releases the slot.
    auto conn = std::make_unique<Connection>(std::move(ssl), true, shared_, verify_flags);
    if (Status s = bind_session_identity(conn->handle(), std::nullopt); !s) return s.take_error();
    if (session && SSL_set_session(conn->handle(), session->handle()) != 1) {
      return error_from_queue("SSL_set_session");
    }
    return conn;
  }

  SSL_set_connect_state(ssl.get());
  if (server_hostname) {
    if (Status s = set_server_name(ssl.get(), std::string(*server_hostname), check_hostname); !s) {
      return s.take_error();
    }
  }
  const bool names_checked = server_hostname && check_hostname;
  if (Status s = bind_session_identity(ssl.get(), names_checked ? server_hostname : std::nullopt); !s) {
    return s.take_error();
  }
  if (session) {
    if (Status s = check_session_identity(ssl.get(), session->handle()); !s) return s.take_error();
    if (SSL_set_session(ssl.get(), session->handle()) != 1) return error_from_queue("SSL_set_session");
  }
  if (auto fp = fingerprint_.get()) {
    if (Status s = apply_fingerprint(*fp, ssl.get(), *shared_, gate); !s) return s.take_error();
    if (auto exact = exact_hello_.get()) {
      if (Status s = apply_exact_hello(*fp, *exact, ssl.get()); !s) return s.take_error();
    }
  }
  if (auto list = ech_config_list_.get()) {
    if (SSL_set1_ech_config_list(ssl.get(), list->data(), list->size()) != 1) {
      return error_from_queue("SSL_set1_ech_config_list");
    }
  }
  return std::make_unique<Connection>(std::move(ssl), false, shared_, verify_flags);
}

}  // namespace velk
