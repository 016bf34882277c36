#include "fingerprint/apply.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <openssl/err.h>

#include "error.h"
#include "quote.h"

namespace velk {
namespace {

struct NameEntry {
  uint16_t code;
  const char* name;
};

constexpr NameEntry kCipherNames[] = {
    {0x002F, "AES128-SHA"},
    {0x0035, "AES256-SHA"},
    {0x009C, "AES128-GCM-SHA256"},
    {0x009D, "AES256-GCM-SHA384"},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

constexpr NameEntry kGroupNames[] = {
    {0x0017, "P-256"},
    {0x0018, "P-384"},
    {0x0019, "P-521"},
    {0x001D, "X25519"},
    {0x001E, "X448"},
    {0x11EC, "X25519MLKEM768"},
    {0x6399, "X25519Kyber768Draft00"},
};

constexpr NameEntry kSigalgNames[] = {
    {0x0201, "rsa_pkcs1_sha1"},
    {0x0203, "ecdsa_sha1"},
    {0x0401, "rsa_pkcs1_sha256"},
    {0x0403, "ecdsa_secp256r1_sha256"},
    {0x0501, "rsa_pkcs1_sha384"},
    {0x0503, "ecdsa_secp384r1_sha384"},
    {0x0601, "rsa_pkcs1_sha512"},
    {0x0603, "ecdsa_secp521r1_sha512"},
    {0x0804, "rsa_pss_rsae_sha256"},
    {0x0805, "rsa_pss_rsae_sha384"},
    {0x0806, "rsa_pss_rsae_sha512"},
    {0x0807, "ed25519"},
    {0x0808, "ed448"},
};

// The library's names for |codes|, in order; code points without a row are
// dropped, duplicates kept.
template <size_t N>
std::vector<const char*> map_names(const std::vector<uint16_t>& codes, const NameEntry (&table)[N]) {
  std::vector<const char*> names;
  for (uint16_t code : codes) {
    auto it = std::find_if(std::begin(table), std::end(table), [&](const NameEntry& e) { return e.code == code; });
    if (it != std::end(table)) names.push_back(it->name);
  }
  return names;
}

std::string join(const std::vector<const char*>& names) {
  std::string out;
  for (const char* name : names) {
    if (!out.empty()) out.push_back(':');
    out += name;
  }
  return out;
}

bool is_post_quantum_name(std::string_view name) {
  return name.find("MLKEM") != std::string_view::npos || name.find("Kyber") != std::string_view::npos;
}

Status apply_ciphers(const Fingerprint& fp, SSL* ssl) {
  const auto names = map_names(fp.cipher_suites, kCipherNames);
  if (names.empty()) return Ok{};
  if (SSL_set_cipher_list(ssl, join(names).c_str()) != 1) return error_from_queue("SSL_set_cipher_list");
  return Ok{};
}

// Falls back to the classical groups when the library refuses the full list.
Status apply_groups(const Fingerprint& fp, SSL* ssl) {
  const auto names = map_names(fp.supported_groups, kGroupNames);
  if (names.empty()) return Ok{};
  if (SSL_set1_groups_list(ssl, join(names).c_str()) == 1) return Ok{};
  std::vector<const char*> classical;
  std::copy_if(names.begin(), names.end(), std::back_inserter(classical),
               [](const char* n) { return !is_post_quantum_name(n); });
  if (classical.empty() || SSL_set1_groups_list(ssl, join(classical).c_str()) != 1) {
    return error_from_queue("SSL_set1_groups_list");
  }
  return Ok{};
}

Status apply_sigalgs(const Fingerprint& fp, SSL* ssl) {
  const auto names = map_names(fp.signature_algorithms, kSigalgNames);
  if (names.empty()) return Ok{};
  if (SSL_set1_sigalgs_list(ssl, join(names).c_str()) != 1) return error_from_queue("SSL_set1_sigalgs_list");
  return Ok{};
}

Status apply_alpn(const Fingerprint& fp, SSL* ssl) {
  if (fp.alpn.empty()) return Ok{};
  std::vector<uint8_t> wire;
  for (const std::string& proto : fp.alpn) {
    if (proto.empty() || proto.size() > 255) {
      return CoreError::usage("ALPN protocol " + quote_for_message(proto) + " length out of range");
    }
    wire.push_back(static_cast<uint8_t>(proto.size()));
    wire.insert(wire.end(), proto.begin(), proto.end());
  }
  if (SSL_set_alpn_protos(ssl, wire.data(), wire.size()) != 0) return error_from_queue("SSL_set_alpn_protos");
  return Ok{};
}

int refuse_decompression(SSL*, CRYPTO_BUFFER**, size_t, const uint8_t*, size_t) { return 0; }

bool ctx_settings_written(const Fingerprint& fp, SharedCtxState& shared) {
  std::lock_guard<std::mutex> lock(shared.written_mu);
  const auto& ids = shared.compression_registered;
  return shared.grease_written == fp.grease &&
         std::all_of(fp.compress_certificate.begin(), fp.compress_certificate.end(), [&](CertCompressionAlgorithm a) {
           return std::find(ids.begin(), ids.end(), cert_compression_code_point(a)) != ids.end();
         });
}

// Steps 5 and 7: the certificate-compression registrations and the GREASE
// switch live in the shared SSL_CTX.
Status apply_ctx_settings(const Fingerprint& fp, SSL* ssl, SharedCtxState& shared, CtxGate::Use& held) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  if (ctx == nullptr) return CoreError::usage("SSL_get_SSL_CTX returned null");
  if (ctx_settings_written(fp, shared)) return Ok{};

  held.release();
  {
    auto gate = shared.gate.write();
    if (!gate) return gate.take_error();
    std::lock_guard<std::mutex> lock(shared.written_mu);
    auto& ids = shared.compression_registered;
    for (CertCompressionAlgorithm alg : fp.compress_certificate) {
      const uint16_t id = cert_compression_code_point(alg);
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      if (SSL_CTX_add_cert_compression_alg(ctx, id, nullptr, refuse_decompression) != 1) {
        ERR_clear_error();  // registered before, e.g. by a context that shares this SSL_CTX
      }
      ids.push_back(id);
    }
    SSL_CTX_set_grease_enabled(ctx, fp.grease);
    shared.grease_written = fp.grease;
  }
  held.reacquire(shared.gate);
  return Ok{};
}

Status apply_key_shares(const Fingerprint& fp, SSL* ssl) {
  if (fp.key_shares.empty()) return Ok{};
  if (SSL_set1_client_key_shares(ssl, fp.key_shares.data(), fp.key_shares.size()) != 1) {
    return error_from_queue("SSL_set1_client_key_shares");
  }
  return Ok{};
}

Status apply_alps(const Fingerprint& fp, SSL* ssl) {
  if (fp.alps.empty()) return Ok{};
  SSL_set_alps_use_new_codepoint(ssl, fp.alps_use_new_codepoint);
  for (const std::string& proto : fp.alps) {
    if (SSL_add_application_settings(ssl, reinterpret_cast<const uint8_t*>(proto.data()), proto.size(), nullptr, 0) !=
        1) {
      return error_from_queue("SSL_add_application_settings");
    }
  }
  return Ok{};
}

Status apply_ech(const Fingerprint& fp, SSL* ssl) {
  switch (fp.ech.kind) {
    case EchMode::Kind::Off:
      return Ok{};
    case EchMode::Kind::Grease:
      SSL_set_enable_ech_grease(ssl, 1);
      return Ok{};
    case EchMode::Kind::Config:
      if (SSL_set1_ech_config_list(ssl, fp.ech.config.data(), fp.ech.config.size()) != 1) {
        return error_from_queue("SSL_set1_ech_config_list");
      }
      return Ok{};
  }
  return Ok{};
}

bool contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

Status apply_fingerprint(const Fingerprint& fp, SSL* ssl, SharedCtxState& shared, CtxGate::Use& held) {
  for (auto step : {apply_ciphers, apply_groups, apply_sigalgs, apply_alpn}) {
    if (Status s = step(fp, ssl); !s) return s;
  }
  // Step 7 (GREASE) always runs; step 5 only registers what the record lists.
  if (Status s = apply_ctx_settings(fp, ssl, shared, held); !s) return s;
  if (contains(fp.extensions_order, 5)) SSL_enable_ocsp_stapling(ssl);
  if (contains(fp.extensions_order, 18)) SSL_enable_signed_cert_timestamps(ssl);
  if (!fp.extensions_order.empty()) SSL_set_permute_extensions(ssl, fp.permute_extensions);
  for (auto step : {apply_key_shares, apply_alps, apply_ech}) {
    if (Status s = step(fp, ssl); !s) return s;
  }
  return Ok{};
}

}  // namespace velk
