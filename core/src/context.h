// A TLS context: one BoringSSL SSL_CTX, client or server, plus the settings
// the engine tracks beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "ctx_state.h"
#include "fingerprint/exact.h"
#include "fingerprint/fingerprint.h"
#include "guarded.h"
#include "result.h"
#include "tls_version.h"

namespace velk {

class Connection;
class KeylogWriter;
class MemoryBio;
class RegistryKey;
class Session;
class SniCallback;

class Context {
 public:
  static Result<std::unique_ptr<Context>> create(bool is_server);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  SSL_CTX* ssl_ctx() const { return ssl_ctx_.get(); }
  bool is_server() const { return is_server_; }
  // Shared by every context and connection on this SSL_CTX.
  const std::shared_ptr<SharedCtxState>& shared_state() const { return shared_; }
  // Whether no other context shares this SSL_CTX (and its registry entries).
  bool sole_user_of_ssl_ctx() const { return registry_key_.use_count() == 1; }
  // The server-name callback installed on this SSL_CTX, if any.
  std::shared_ptr<SniCallback> sni_callback() const;

  // Sets this context's verify mode and flags on |ssl|, clearing the flags
  // applied before; returns the flags now applied.
  uint64_t apply_verify_settings(SSL* ssl, uint64_t previous_flags) const;
  // Binds |ssl|'s session identity to this context's verification of the
  // peer (session_identity.h); |checked_name| is the name a client checks.
  Status bind_session_identity(SSL* ssl, std::optional<std::string_view> checked_name) const;

  // Configuration.
  void set_verify_mode(uint8_t mode);
  uint8_t verify_mode() const { return verify_mode_.get(); }
  Status set_check_hostname(bool v);
  bool check_hostname() const { return check_hostname_.get(); }
  Status set_version_bounds(TlsVersion min, TlsVersion max);
  TlsVersion minimum_version() const { return minimum_version_.get(); }
  TlsVersion maximum_version() const { return maximum_version_.get(); }
  Status set_alpn_protocols(const std::vector<std::string>& protocols);
  std::vector<std::string> alpn_protocols() const { return alpn_protocols_.get(); }
  Status set_ciphers(std::string_view spec);
  Status set_curves_list(std::string_view names);
  Status set_session_id_context(std::string_view ctx_id);
  Status set_num_tickets(uint64_t n);
  uint8_t num_tickets() const;
  Status set_verify_flags(uint64_t flags);
  uint64_t verify_flags() const { return verify_flags_.get(); }
  Status set_fingerprint(std::optional<Fingerprint> fp);
  std::optional<Fingerprint> fingerprint() const { return fingerprint_.get(); }
  // The exact form applied after the fingerprint (client-only; None: off).
  Status set_exact_hello(std::optional<ExactHello> exact);
  std::optional<ExactHello> exact_hello() const { return exact_hello_.get(); }

  // Trust store and credentials.
  Status load_verify_locations(std::optional<std::string_view> cafile, std::optional<std::string_view> capath);
  Status load_default_certs();
  Status add_trusted_cert_der(std::string_view der);
  // |password| is wiped once the key has been read.
  Status load_cert_chain(std::string_view cert_pem, std::optional<std::string_view> key_pem,
                         std::optional<std::string> password);
  std::pair<uint64_t, uint64_t> cert_store_counts() const;
  std::vector<std::vector<uint8_t>> ca_certs_der() const;

  // Key logging and server-name dispatch.
  Status set_keylog_filename(std::optional<std::string_view> path);
  Status set_sni_callback(std::shared_ptr<SniCallback> callback);

  // Encrypted ClientHello: a new context on the same SSL_CTX carrying |list|.
  std::unique_ptr<Context> set_ech_configs(std::optional<std::vector<uint8_t>> list) const;
  std::optional<std::vector<uint8_t>> ech_config_list() const { return ech_config_list_.get(); }

  // A connection over two pipes. |session| is offered for resumption.
  Result<std::unique_ptr<Connection>> wrap_bio(MemoryBio& incoming, MemoryBio& outgoing,
                                               std::optional<std::string_view> server_hostname,
                                               const Session* session) const;

 private:
  Context(bssl::UniquePtr<SSL_CTX> ctx, bool is_server, std::shared_ptr<RegistryKey> key,
          std::shared_ptr<SharedCtxState> shared);

  bssl::UniquePtr<SSL_CTX> ssl_ctx_;
  const bool is_server_;
  std::shared_ptr<RegistryKey> registry_key_;
  std::shared_ptr<SharedCtxState> shared_;

  Guarded<std::optional<Fingerprint>> fingerprint_;
  Guarded<std::optional<ExactHello>> exact_hello_;
  Guarded<std::optional<std::vector<uint8_t>>> ech_config_list_;
  Guarded<uint8_t> verify_mode_;
  Guarded<bool> check_hostname_;
  Guarded<TlsVersion> minimum_version_{TlsVersion::Tls1_2};
  Guarded<TlsVersion> maximum_version_{TlsVersion::Tls1_3};
  Guarded<std::vector<std::string>> alpn_protocols_;
  Guarded<uint64_t> verify_flags_;
  Guarded<std::shared_ptr<KeylogWriter>> keylog_;
};

}  // namespace velk
