/*
 * Builds and configures the BoringSSL SSL_CTX behind a Context; its settings sit in separately
 * locked fields. create fixes TLS 1.2 to 1.3 and installs client session caching, or on servers
 * the ClientHello capture, ALPN selection and servername callbacks. Setters that change the
 * SSL_CTX first take a write on the shared gate, which keeps them out of any running connection
 * Step. Server ALPN lists, SNI callbacks and keylog writers live in registries keyed by the
 * SSL_CTX pointer, where the callbacks look them up. Verify mode and flags stay in the Context and
 * are applied per connection. set_ech_configs derives a Context over the same SSL_CTX, registry
 * key and shared state, with its settings copied.
 */
#include "context.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "connection.h"
#include "keylog.h"
#include "lib.h"
#include "quote.h"
#include "registry.h"
#include "server_fp.h"
#include "sni.h"

namespace velk {
namespace {

// 0 disables verification, 1 verifies a certificate if one is sent, and any other value also fails
// when none is sent. The client default, 2, requires a certificate.
int ssl_verify_mode(uint8_t mode) {
  switch (mode) {
    case 0:
      return SSL_VERIFY_NONE;
    case 1:
      return SSL_VERIFY_PEER;
    default:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
}

// Server preference: the first server protocol the client also offers. The
// selection points into the client's list, which BoringSSL copies at once.
int select_alpn(SSL* ssl, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len, void*) {
  // NOACK lets the handshake continue with no protocol selected; this also covers a null handle or
  // an empty client list.
  if (ssl == nullptr || in == nullptr || in_len == 0) return SSL_TLSEXT_ERR_NOACK;
  const SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  // The registry is looked up by the handle's current SSL_CTX, so after switch_context the new
  // context's list applies.
  auto protocols = ctx ? alpn_registry().get(ctx) : nullptr;
  if (!protocols || protocols->empty()) return SSL_TLSEXT_ERR_NOACK;
  // Server order drives the outer loop; that is what gives the server's preference.
  for (const std::string& proto : *protocols) {
    // The client list is made of length-prefixed entries. For 02 'h' '2' 08 'http/1.1' (in_len
    // 12), i goes 0, then 3, then 12, where the scan ends.
    for (unsigned i = 0; i < in_len;) {
      const unsigned len = in[i];
      // A truncated entry ends the scan for this protocol.
      if (i + 1 + len > in_len) break;
      if (len == proto.size() && std::memcmp(proto.data(), in + i + 1, len) == 0) {
        *out = in + i + 1;
        *out_len = static_cast<uint8_t>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Servers start with verify mode 0 and no hostname check; clients start with mode 2 and a hostname
// check.
Context::Context(bssl::UniquePtr<SSL_CTX> ctx, bool is_server, std::shared_ptr<RegistryKey> key,
                 std::shared_ptr<SharedCtxState> shared)
    : ssl_ctx_(std::move(ctx)),
      is_server_(is_server),
      registry_key_(std::move(key)),
      shared_(std::move(shared)),
      verify_mode_(is_server ? 0 : 2),
      check_hostname_(!is_server) {}

Context::~Context() = default;

Result<std::unique_ptr<Context>> Context::create(bool is_server) {
  // Must run before the first SSL_CTX is made.
  library_init();
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return error_from_queue("SSL_CTX_new");
  // The floor and ceiling can be changed later with set_version_bounds.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return error_from_queue("SSL_CTX_set_min_proto_version");
  }
  if (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return error_from_queue("SSL_CTX_set_max_proto_version");
  }
  // Matches the Context's default mode. Connections overwrite it on their own handle through
  // apply_verify_settings.
  SSL_CTX_set_verify(ctx.get(), is_server ? SSL_VERIFY_NONE : ssl_verify_mode(2), nullptr);
  if (!is_server) {
    // NO_INTERNAL keeps BoringSSL from storing client sessions itself; they reach only
    // new_session_callback.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx.get(), Connection::new_session_callback);
  }
  if (is_server) {
    SSL_CTX_set_select_certificate_cb(ctx.get(), capture_client_hello);
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
    SSL_CTX_set_tlsext_servername_callback(ctx.get(), servername_callback);
  }
  // Derived contexts share this key and state, so the registries and gate are shared with them.
  auto key = std::make_shared<RegistryKey>(ctx.get());
  return std::unique_ptr<Context>(
      new Context(std::move(ctx), is_server, std::move(key), std::make_shared<SharedCtxState>()));
}

// Verify mode and flags are not written into the SSL_CTX, which derived
// contexts share: every connection takes them from the context that made it
// (apply_verify_settings).
void Context::set_verify_mode(uint8_t mode) { verify_mode_.set(mode); }

uint64_t Context::apply_verify_settings(SSL* ssl, uint64_t previous_flags) const {
  SSL_set_verify(ssl, ssl_verify_mode(verify_mode_.get()), nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Clearing the previous flags first stops an earlier context's flags from lingering. With
  // previous 0x8 and current 0x20, 0x8 is cleared, 0x20 is set, and 0x20 is returned for the next
  // switch.
  if (previous_flags != 0) X509_VERIFY_PARAM_clear_flags(param, static_cast<unsigned long>(previous_flags));
  const uint64_t flags = verify_flags_.get();
  if (flags != 0) X509_VERIFY_PARAM_set_flags(param, static_cast<unsigned long>(flags));
  return flags;
}

Status Context::bind_session_identity(SSL* ssl, std::optional<std::string_view> checked_name) const {
  return velk::bind_session_identity(
      ssl, VerifySettings{verify_mode_.get(), verify_flags_.get(), checked_name, shared_->trust.value()});
}

Status Context::set_check_hostname(bool v) {
  // Enabling the check requires verification; disabling it is always allowed.
  if (v && verify_mode_.get() == 0) {
    return CoreError::usage("Cannot enable check_hostname while verify_mode is CERT_NONE");
  }
  check_hostname_.set(v);
  return Ok{};
}

Status Context::set_version_bounds(TlsVersion min, TlsVersion max) {
  // Equal bounds are allowed and pin a single version.
  if (max < min) {
    return CoreError::usage("minimum_version (" + std::string(tls_version_name(min)) +
                            ") cannot exceed maximum_version (" + std::string(tls_version_name(max)) + ")");
  }
  // The write is held while the SSL_CTX changes; if it cannot be obtained, its error is returned
  // and nothing changes.
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  minimum_version_.set(min);
  maximum_version_.set(max);
  if (SSL_CTX_set_min_proto_version(ssl_ctx_.get(), tls_version_wire(min)) != 1) {
    return error_from_queue("SSL_CTX_set_min_proto_version");
  }
  if (SSL_CTX_set_max_proto_version(ssl_ctx_.get(), tls_version_wire(max)) != 1) {
    return error_from_queue("SSL_CTX_set_max_proto_version");
  }
  return Ok{};
}

Status Context::set_alpn_protocols(const std::vector<std::string>& protocols) {
  std::vector<uint8_t> wire;
  for (const std::string& proto : protocols) {
    // Every entry is checked before any state changes, so one bad entry leaves everything as it
    // was. ["h2"] becomes the wire bytes 02 68 32.
    if (proto.empty() || proto.size() > 255) {
      return CoreError::usage("ALPN protocol " + quote_for_message(proto) + " must be 1..=255 bytes");
    }
    wire.push_back(static_cast<uint8_t>(proto.size()));
    wire.insert(wire.end(), proto.begin(), proto.end());
  }
  // A server never offers ALPN. Its list goes to the registry read by select_alpn, with no gate
  // write taken.
  if (is_server_) {
    alpn_protocols_.set(protocols);
    alpn_registry().put(ssl_ctx_.get(), std::make_shared<const std::vector<std::string>>(protocols));
    return Ok{};
  }
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  alpn_protocols_.set(protocols);
  // Unlike the other setters here, SSL_CTX_set_alpn_protos returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ssl_ctx_.get(), wire.data(), wire.size()) != 0) {
    return error_from_queue("SSL_CTX_set_alpn_protos");
  }
  return Ok{};
}

Status Context::set_ciphers(std::string_view spec) {
  // c_str() would end the spec at the first NUL, so such input is refused rather than silently
  // cut.
  if (spec.find('\0') != std::string_view::npos) return CoreError::usage("cipher list contains a NUL byte");
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  if (SSL_CTX_set_cipher_list(ssl_ctx_.get(), std::string(spec).c_str()) != 1) {
    return error_from_queue("SSL_CTX_set_cipher_list");
  }
  return Ok{};
}

Status Context::set_curves_list(std::string_view names) {
  if (names.find('\0') != std::string_view::npos) return CoreError::usage("curves list contains a NUL byte");
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  if (SSL_CTX_set1_curves_list(ssl_ctx_.get(), std::string(names).c_str()) != 1) {
    return error_from_queue("SSL_CTX_set1_curves_list");
  }
  return Ok{};
}

Status Context::set_session_id_context(std::string_view ctx_id) {
  // 32 bytes is BoringSSL's limit for a session ID context.
  if (ctx_id.size() > 32) return CoreError::usage("session_id_context must be at most 32 bytes");
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  if (SSL_CTX_set_session_id_context(ssl_ctx_.get(), reinterpret_cast<const uint8_t*>(ctx_id.data()), ctx_id.size()) !=
      1) {
    return error_from_queue("SSL_CTX_set_session_id_context");
  }
  return Ok{};
}

Status Context::set_num_tickets(uint64_t n) {
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  if (SSL_CTX_set_num_tickets(ssl_ctx_.get(), static_cast<size_t>(n)) != 1) {
    return error_from_queue("SSL_CTX_set_num_tickets");
  }
  return Ok{};
}

uint8_t Context::num_tickets() const { return static_cast<uint8_t>(SSL_CTX_get_num_tickets(ssl_ctx_.get())); }

Status Context::set_verify_flags(uint64_t flags) {
  // Checked on a scratch parameter set; connections apply them to their own.
  bssl::UniquePtr<X509_VERIFY_PARAM> scratch(X509_VERIFY_PARAM_new());
  if (!scratch) return error_from_queue("X509_VERIFY_PARAM_new");
  // Checking on a scratch set means a rejected value leaves the context and its connections
  // untouched. Flags of 0 need no check.
  if (flags != 0 && X509_VERIFY_PARAM_set_flags(scratch.get(), static_cast<unsigned long>(flags)) != 1) {
    return error_from_queue("X509_VERIFY_PARAM_set_flags");
  }
  verify_flags_.set(flags);
  return Ok{};
}

Status Context::set_fingerprint(std::optional<Fingerprint> fp) {
  // Clearing with no fingerprint is allowed on a server.
  if (is_server_ && fp) {
    return CoreError::usage("set_fingerprint() is client-only (servers do not send a ClientHello)");
  }
  fingerprint_.set(std::move(fp));
  return Ok{};
}

Status Context::set_exact_hello(std::optional<ExactHello> exact) {
  if (is_server_ && exact) return CoreError::usage("set_exact_hello() is client-only");
  if (exact) {
    if (Status s = validate_exact_hello(*exact); !s) return s;
  }
  exact_hello_.set(std::move(exact));
  return Ok{};
}

Status Context::set_keylog_filename(std::optional<std::string_view> path) {
  std::shared_ptr<KeylogWriter> writer;
  if (path) {
    // The file is opened before the gate is taken, so a failed open leaves the current writer in
    // place.
    auto opened = KeylogWriter::open(*path);
    if (!opened) return opened.take_error();
    writer = std::move(opened).value();
  }
  // BoringSSL tests the callback and then calls it during a handshake step;
  // the gate keeps a clearing write out of that window.
  auto gate = shared_->gate.write();
  if (!gate) return gate.take_error();
  keylog_.set(writer);
  if (writer) {
    // The registry entry goes in before the callback is installed, so the callback finds its
    // writer.
    keylog_registry().put(ssl_ctx_.get(), std::move(writer));
    SSL_CTX_set_keylog_callback(ssl_ctx_.get(), keylog_callback);
  } else {
    keylog_registry().remove(ssl_ctx_.get());
    SSL_CTX_set_keylog_callback(ssl_ctx_.get(), nullptr);
  }
  return Ok{};
}

Status Context::set_sni_callback(std::shared_ptr<SniCallback> callback) {
  // No gate is taken; servername_callback reads the registry.
  if (!is_server_) return CoreError::usage("set_servername_callback is server-side only");
  if (callback) {
    sni_registry().put(ssl_ctx_.get(), std::move(callback));
  } else {
    sni_registry().remove(ssl_ctx_.get());
  }
  return Ok{};
}

std::shared_ptr<SniCallback> Context::sni_callback() const { return sni_registry().get(ssl_ctx_.get()); }

std::unique_ptr<Context> Context::set_ech_configs(std::optional<std::vector<uint8_t>> list) const {
  // The derived Context owns its own reference to the same SSL_CTX, so SSL_CTX-level setters on
  // either one affect both.
  SSL_CTX_up_ref(ssl_ctx_.get());
  bssl::UniquePtr<SSL_CTX> ctx(ssl_ctx_.get());
  std::unique_ptr<Context> derived(new Context(std::move(ctx), is_server_, registry_key_, shared_));
  derived->ech_config_list_.set(std::move(list));
  // exact_hello_ is copied with its own lock, outside the block of eight locks below.
  derived->exact_hello_.set(exact_hello_.get());
  // The one operation that holds several field locks; always in this order.
  std::lock_guard<std::mutex> l1(fingerprint_.mutex());
  std::lock_guard<std::mutex> l2(verify_mode_.mutex());
  std::lock_guard<std::mutex> l3(check_hostname_.mutex());
  std::lock_guard<std::mutex> l4(minimum_version_.mutex());
  std::lock_guard<std::mutex> l5(maximum_version_.mutex());
  std::lock_guard<std::mutex> l6(alpn_protocols_.mutex());
  std::lock_guard<std::mutex> l7(verify_flags_.mutex());
  std::lock_guard<std::mutex> l8(keylog_.mutex());
  // The derived fields belong to an object no other thread can reach yet, so setting them while
  // the source locks are held adds no lock order.
  derived->fingerprint_.set(fingerprint_.locked_value());
  derived->verify_mode_.set(verify_mode_.locked_value());
  derived->check_hostname_.set(check_hostname_.locked_value());
  derived->minimum_version_.set(minimum_version_.locked_value());
  derived->maximum_version_.set(maximum_version_.locked_value());
  derived->alpn_protocols_.set(alpn_protocols_.locked_value());
  derived->verify_flags_.set(verify_flags_.locked_value());
  derived->keylog_.set(keylog_.locked_value());
  return derived;
}

}  // namespace velk
