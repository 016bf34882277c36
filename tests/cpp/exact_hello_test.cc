// The ClientHello layout controls our BoringSSL patches add (extension order,
// padding, TLS 1.3 suite order, signature-algorithm GREASE, record_size_limit,
// delegated_credentials offer, advertised groups, GREASE ECH shape), and
// velk's exact form on top of them.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hpke.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "fingerprint/capture.h"
#include "fingerprint/exact.h"
#include "lib.h"
#include "tls_test_util.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;
using U16s = std::vector<uint16_t>;

uint16_t u16_at(const Bytes& b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }

// The extensions of the ClientHello in one TLS record: (type, body).
std::vector<std::pair<uint16_t, Bytes>> extensions_of(const Bytes& record) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  size_t at = 5 + 4 + 2 + 32;  // record and handshake headers, version, random
  at += 1 + record.at(at);     // session id
  at += 2 + u16_at(record, at);
  at += 1 + record.at(at);  // compression methods
  const size_t end = at + 2 + u16_at(record, at);
  for (at += 2; at + 4 <= end;) {
    const uint16_t type = u16_at(record, at), len = u16_at(record, at + 2);
    out.emplace_back(type, Bytes(record.begin() + at + 4, record.begin() + at + 4 + len));
    at += 4 + len;
  }
  return out;
}

U16s types_of(const Bytes& record) {
  U16s out;
  for (auto& [type, body] : extensions_of(record)) out.push_back(is_grease(type) ? 0x0A0A : type);
  return out;
}

U16s u16_list(const Bytes& body, size_t from) {
  U16s out;
  for (size_t i = from; i + 1 < body.size(); i += 2) out.push_back(u16_at(body, i));
  return out;
}

class ExactHelloPatches : public testing::Test {
 protected:
  void SetUp() override {
    library_init();
    ERR_clear_error();
    client_ = test::make_client_ctx();
    server_ = test::make_server_ctx();
    ASSERT_TRUE(client_ && server_);
  }

  Bytes hello(const std::function<void(SSL*)>& configure) { return test::client_hello_bytes(client_.get(), configure); }

  // The reason of the error the last failed call queued.
  static int last_reason() { return ERR_GET_REASON(ERR_peek_last_error()); }

  bssl::UniquePtr<SSL_CTX> client_, server_;
};

TEST_F(ExactHelloPatches, ExplicitOrderIsTheWireOrderWithGreaseAtItsSlots) {
  SSL_CTX_set_grease_enabled(client_.get(), 1);
  const U16s order = {0x0A0A, 43, 51, 0, 10, 13, 0x1A1A, 23, 65281, 35, 11, 45};
  for (int i = 0; i < 3; i++) {
    auto raw = hello([&](SSL* ssl) {
      SSL_set_tlsext_host_name(ssl, "example.test");
      SSL_set_permute_extensions(ssl, 1);  // the explicit order wins over it
      ASSERT_EQ(SSL_set1_client_extension_order(ssl, order.data(), order.size()), 1);
    });
    U16s want = order;
    want[6] = 0x0A0A;  // types_of() writes every GREASE type so
    EXPECT_EQ(types_of(raw), want);
    const auto exts = extensions_of(raw);
    EXPECT_TRUE(exts[0].second.empty());  // the first GREASE extension is empty
    EXPECT_EQ(exts[6].second, Bytes{0});  // the second carries one byte
    EXPECT_NE(exts[0].first, exts[6].first);
  }
}

TEST_F(ExactHelloPatches, UnlistedExtensionsFollowAndGreaseDefaultsToFirstAndLast) {
  SSL_CTX_set_grease_enabled(client_.get(), 1);
  const U16s order = {51, 43, 13};
  auto types = types_of(hello([&](SSL* ssl) {
    SSL_set_tlsext_host_name(ssl, "example.test");
    SSL_set1_client_extension_order(ssl, order.data(), order.size());
  }));
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(U16s(types.begin(), types.begin() + 4), (U16s{0x0A0A, 51, 43, 13}));
  EXPECT_EQ(types.back(), 0x0A0A);
  for (uint16_t always : {0, 10, 23, 35, 45, 65281}) EXPECT_NE(std::count(types.begin(), types.end(), always), 0);
}

TEST_F(ExactHelloPatches, ExtensionOrderRefusesWhatItCannotPlace) {
  bssl::UniquePtr<SSL> ssl(SSL_new(client_.get()));
  const std::vector<U16s> refused = {
      {0, 0},                      // duplicate
      {0, 0x4242},                 // a type the library does not have
      {21, 0},                     // padding before another extension
      {41, 21},                    // pre_shared_key before padding
      {0x0A0A, 0x1A1A, 0x2A2A, 0}  // three GREASE slots
  };
  for (const auto& list : refused) {
    EXPECT_EQ(SSL_set1_client_extension_order(ssl.get(), list.data(), list.size()), 0);
    ERR_clear_error();
  }
  const U16s fine = {0, 10, 21, 41};
  EXPECT_EQ(SSL_set1_client_extension_order(ssl.get(), fine.data(), fine.size()), 1);
}

TEST_F(ExactHelloPatches, OrderedHelloCompletesAHandshake) {
  auto pair = test::make_memory_pair(client_.get(), server_.get());
  const U16s order = {0, 23, 65281, 10, 11, 35, 16, 5, 34, 18, 51, 43, 13, 45, 28, 27, 65037};
  ASSERT_EQ(SSL_set1_client_extension_order(pair.client.get(), order.data(), order.size()), 1);
  EXPECT_TRUE(test::run_handshake(pair));
}

// A hello of 256 to 511 bytes: BoringSSL pads it to 512 unless told not to.
TEST_F(ExactHelloPatches, PaddingNoneSendsNoPaddingExtension) {
  SSL_CTX_set_grease_enabled(client_.get(), 0);
  auto small = [](SSL* ssl) {
    ASSERT_EQ(SSL_set1_groups_list(ssl, "X25519"), 1);
    SSL_set_tlsext_host_name(ssl, "example.test");
    static const uint8_t alpn[] =
        "\x02h2\x08http/1.1\x20"
        "a-protocol-name-of-thirty-two-by";
    ASSERT_EQ(SSL_set_alpn_protos(ssl, alpn, sizeof(alpn) - 1), 0);
  };
  auto padded = hello(small);
  EXPECT_TRUE(test::find_extension(padded, 21));
  EXPECT_EQ(padded.size(), 5u + 512u);
  auto unpadded = hello([&](SSL* ssl) {
    small(ssl);
    ASSERT_EQ(SSL_set_client_hello_padding(ssl, SSL_CLIENT_HELLO_PADDING_NONE), 1);
  });
  EXPECT_FALSE(test::find_extension(unpadded, 21));
  EXPECT_GE(unpadded.size(), 5u + 256u);  // a size BoringSSL would pad
  EXPECT_LT(unpadded.size(), 5u + 512u);
  bssl::UniquePtr<SSL> ssl(SSL_new(client_.get()));
  EXPECT_EQ(SSL_set_client_hello_padding(ssl.get(), 7), 0);
}

TEST_F(ExactHelloPatches, Tls13SuitesGoInTheGivenOrder) {
  SSL_CTX_set_grease_enabled(client_.get(), 0);
  const U16s order = {0x1301, 0x1303, 0x1302};
  auto raw = hello([&](SSL* ssl) { ASSERT_EQ(SSL_set1_tls13_client_cipher_order(ssl, order.data(), 3), 1); });
  auto parsed = parse_client_hello(raw.data(), raw.size());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(U16s(parsed.value().cipher_suites.begin(), parsed.value().cipher_suites.begin() + 3), order);
  bssl::UniquePtr<SSL> ssl(SSL_new(client_.get()));
  for (const U16s& bad : {U16s{0x1301, 0x1301}, U16s{0xC02B}, U16s{0x1304}}) {
    EXPECT_EQ(SSL_set1_tls13_client_cipher_order(ssl.get(), bad.data(), bad.size()), 0);
    ERR_clear_error();
  }
}

// The ServerHello's cipher suite, in the first record of the server's flight.
void set_server_hello_cipher(Bytes& flight, uint16_t cipher) {
  const size_t at = 5 + 4 + 2 + 32 + 1 + flight.at(5 + 4 + 2 + 32);
  flight.at(at) = static_cast<uint8_t>(cipher >> 8);
  flight.at(at + 1) = static_cast<uint8_t>(cipher);
}

TEST_F(ExactHelloPatches, AServerPickingASuiteNotOfferedFails) {
  auto pair = test::make_memory_pair(client_.get(), server_.get());
  const U16s only = {0x1301};
  ASSERT_EQ(SSL_set1_tls13_client_cipher_order(pair.client.get(), only.data(), 1), 1);
  bool tampered = false;
  EXPECT_FALSE(test::run_handshake(pair, [&](Bytes& bytes, bool to_client) {
    if (to_client && !tampered) {
      set_server_hello_cipher(bytes, 0x1303);
      tampered = true;
    }
  }));
  EXPECT_EQ(last_reason(), SSL_R_WRONG_CIPHER_RETURNED);
}

TEST_F(ExactHelloPatches, SignatureAlgorithmsGreaseAtItsPosition) {
  SSL_CTX_set_grease_enabled(client_.get(), 1);
  const U16s prefs = {SSL_SIGN_ML_DSA_44, SSL_SIGN_ECDSA_SECP256R1_SHA256, SSL_SIGN_RSA_PSS_RSAE_SHA256};
  for (int position : {0, 2, 9}) {
    auto raw = hello([&](SSL* ssl) {
      ASSERT_EQ(SSL_set_verify_algorithm_prefs(ssl, prefs.data(), prefs.size()), 1);
      SSL_set_signature_algorithms_grease(ssl, position);
    });
    auto listed = u16_list(*test::find_extension(raw, 13), 2);
    ASSERT_EQ(listed.size(), 4u);
    const size_t at = std::min<size_t>(position, 3);
    EXPECT_TRUE(is_grease(listed[at])) << position;
    listed.erase(listed.begin() + at);
    EXPECT_EQ(listed, prefs);
  }
  SSL_CTX_set_grease_enabled(client_.get(), 0);
  auto raw = hello([&](SSL* ssl) { SSL_set_signature_algorithms_grease(ssl, 0); });
  for (uint16_t v : u16_list(*test::find_extension(raw, 13), 2)) EXPECT_FALSE(is_grease(v));
}

// Record lengths in a stream of TLS records.
std::vector<size_t> record_lengths(const Bytes& bytes) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 5 <= bytes.size(); at += 5 + u16_at(bytes, at + 3)) out.push_back(u16_at(bytes, at + 3));
  return out;
}

class RecordSizeLimit : public ExactHelloPatches, public testing::WithParamInterface<uint16_t> {};

TEST_P(RecordSizeLimit, EachSideSendsNoRecordAboveThePeersLimit) {
  const uint16_t version = GetParam();
  SSL_CTX_set_max_proto_version(server_.get(), version);
  auto pair = test::make_memory_pair(client_.get(), server_.get());
  ASSERT_EQ(SSL_set_record_size_limit(pair.client.get(), 16385), 1);
  ASSERT_EQ(SSL_set_record_size_limit(pair.server.get(), 1024), 1);
  auto hello = Bytes();
  ASSERT_TRUE(test::run_handshake(pair, [&](Bytes& b, bool to_client) {
    if (!to_client && hello.empty()) hello = b;
  }));
  EXPECT_EQ(*test::find_extension(hello, 28), (Bytes{0x40, 0x01}));
  EXPECT_EQ(SSL_get_peer_record_size_limit(pair.client.get()), 1024);
  EXPECT_EQ(SSL_get_peer_record_size_limit(pair.server.get()), 16385);

  const Bytes data(5000, 'x');
  ASSERT_EQ(SSL_write(pair.client.get(), data.data(), data.size()), 5000);
  auto wire = test::drain(pair.client_out);
  // 1023 (TLS 1.3) or 1024 bytes of plaintext, plus the record's overhead.
  for (size_t len : record_lengths(wire)) EXPECT_LE(len, 1024u + 1 + 16 + (version == TLS1_3_VERSION ? 0 : 8));
  EXPECT_GE(record_lengths(wire).size(), 5u);
  test::feed(pair.server_in, wire);
  Bytes got(6000);
  size_t total = 0;
  for (int r; total < 5000 && (r = SSL_read(pair.server.get(), got.data() + total, got.size() - total)) > 0;) {
    total += r;
  }
  EXPECT_EQ(total, 5000u);  // the server holds the client to its limit: nothing was refused
}

TEST_P(RecordSizeLimit, ARecordAboveTheOwnLimitIsARecordOverflow) {
  SSL_CTX_set_max_proto_version(server_.get(), GetParam());
  auto pair = test::make_memory_pair(client_.get(), server_.get());
  ASSERT_EQ(SSL_set_record_size_limit(pair.client.get(), 2000), 1);
  ASSERT_EQ(SSL_set_record_size_limit(pair.server.get(), 16385), 1);
  ASSERT_TRUE(test::run_handshake(pair));
  // A server that ignores the limit it acknowledged.
  SSL_set_max_send_fragment(pair.server.get(), 16384);
  const Bytes data(5000, 'y');
  ASSERT_EQ(SSL_write(pair.server.get(), data.data(), data.size()), 5000);
  test::feed(pair.client_in, test::drain(pair.server_out));
  Bytes got(6000);
  const int ret = SSL_read(pair.client.get(), got.data(), got.size());
  EXPECT_LE(ret, 0);
  EXPECT_EQ(SSL_get_error(pair.client.get(), ret), SSL_ERROR_SSL);
  EXPECT_EQ(last_reason(), SSL_R_DATA_LENGTH_TOO_LONG);
}

INSTANTIATE_TEST_SUITE_P(Versions, RecordSizeLimit, testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

TEST_F(ExactHelloPatches, RecordSizeLimitUnansweredLeavesRecordsAlone) {
  auto pair = test::make_memory_pair(client_.get(), server_.get());
  ASSERT_EQ(SSL_set_record_size_limit(pair.client.get(), 512), 1);
  ASSERT_TRUE(test::run_handshake(pair));  // a server without a limit of its own
  EXPECT_EQ(SSL_get_peer_record_size_limit(pair.client.get()), 0);
  const Bytes data(3000, 'z');
  ASSERT_EQ(SSL_write(pair.server.get(), data.data(), data.size()), 3000);
  test::feed(pair.client_in, test::drain(pair.server_out));
  Bytes got(4000);
  EXPECT_EQ(SSL_read(pair.client.get(), got.data(), got.size()), 3000);
  bssl::UniquePtr<SSL> ssl(SSL_new(client_.get()));
  for (uint16_t bad : {uint16_t{63}, uint16_t{16386}}) EXPECT_EQ(SSL_set_record_size_limit(ssl.get(), bad), 0);
}

TEST_F(ExactHelloPatches, DelegatedCredentialsAreOfferedWithTheirList) {
  const U16s sigalgs = {0x0403, 0x0503, 0x0603, 0x0203};
  auto raw = hello([&](SSL* ssl) {
    ASSERT_EQ(SSL_set1_client_delegated_credential_sigalgs(ssl, sigalgs.data(), sigalgs.size()), 1);
  });
  auto body = test::find_extension(raw, 34);
  ASSERT_TRUE(body);
  EXPECT_EQ(u16_at(*body, 0), 8);
  EXPECT_EQ(u16_list(*body, 2), sigalgs);
  EXPECT_FALSE(test::find_extension(hello({}), 34));
}

// A delegated credential for |dc_key| signed by nobody: the server sends it
// without checking, and the client must refuse it.
bssl::UniquePtr<CRYPTO_BUFFER> unsigned_delegated_credential(EVP_PKEY* dc_key) {
  bssl::ScopedCBB cbb;
  CBB spki, sig;
  uint8_t* der = nullptr;
  size_t der_len = 0;
  if (!CBB_init(cbb.get(), 256) || !CBB_add_u32(cbb.get(), 3600) || !CBB_add_u16(cbb.get(), 0x0403) ||
      !CBB_add_u24_length_prefixed(cbb.get(), &spki) || !EVP_marshal_public_key(&spki, dc_key) ||
      !CBB_add_u16(cbb.get(), 0x0403) || !CBB_add_u16_length_prefixed(cbb.get(), &sig) || !CBB_add_zeros(&sig, 64) ||
      !CBB_finish(cbb.get(), &der, &der_len)) {
    return nullptr;
  }
  bssl::UniquePtr<CRYPTO_BUFFER> out(CRYPTO_BUFFER_new(der, der_len, nullptr));
  OPENSSL_free(der);
  return out;
}

TEST_F(ExactHelloPatches, AServerSendingADelegatedCredentialFailsTheHandshake) {
  bssl::UniquePtr<EVP_PKEY> leaf_key = test::make_p256_key(), dc_key = test::make_p256_key();
  bssl::UniquePtr<X509> leaf = test::make_self_signed(leaf_key.get(), "localhost");
  uint8_t* leaf_der = nullptr;
  const int leaf_len = i2d_X509(leaf.get(), &leaf_der);
  ASSERT_GT(leaf_len, 0);
  bssl::UniquePtr<CRYPTO_BUFFER> leaf_buf(CRYPTO_BUFFER_new(leaf_der, leaf_len, nullptr));
  OPENSSL_free(leaf_der);
  bssl::UniquePtr<SSL_CREDENTIAL> cred(SSL_CREDENTIAL_new_delegated());
  CRYPTO_BUFFER* chain[] = {leaf_buf.get()};
  auto dc = unsigned_delegated_credential(dc_key.get());
  ASSERT_TRUE(cred && dc);
  ASSERT_EQ(SSL_CREDENTIAL_set1_cert_chain(cred.get(), chain, 1), 1);
  ASSERT_EQ(SSL_CREDENTIAL_set1_delegated_credential(cred.get(), dc.get()), 1);
  ASSERT_EQ(SSL_CREDENTIAL_set1_private_key(cred.get(), dc_key.get()), 1);
  ASSERT_EQ(SSL_CTX_add1_credential(server_.get(), cred.get()), 1);

  auto pair = test::make_memory_pair(client_.get(), server_.get());
  const U16s sigalgs = {0x0403};
  ASSERT_EQ(SSL_set1_client_delegated_credential_sigalgs(pair.client.get(), sigalgs.data(), 1), 1);
  EXPECT_FALSE(test::run_handshake(pair));
  EXPECT_EQ(last_reason(), SSL_R_UNEXPECTED_EXTENSION);
}

TEST_F(ExactHelloPatches, AdvertisedGroupsListFiniteFieldGroupsWithoutKeyShares) {
  SSL_CTX_set_grease_enabled(client_.get(), 0);
  const U16s advertised = {0x11EC, 29, 23, 24, 25, 256, 257};
  const U16s shares = {0x11EC, 29, 23};
  auto raw = hello([&](SSL* ssl) {
    ASSERT_EQ(SSL_set1_groups_list(ssl, "X25519MLKEM768:X25519:P-256:P-384:P-521"), 1);
    ASSERT_EQ(SSL_set1_client_key_shares(ssl, shares.data(), shares.size()), 1);
    ASSERT_EQ(SSL_set1_client_advertised_groups(ssl, advertised.data(), advertised.size()), 1);
  });
  auto parsed = parse_client_hello(raw.data(), raw.size());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().supported_groups, advertised);
  EXPECT_EQ(parsed.value().key_shares, shares);
  bssl::UniquePtr<SSL> ssl(SSL_new(client_.get()));
  ASSERT_EQ(SSL_set1_groups_list(ssl.get(), "X25519:P-256"), 1);
  const U16s missing = {29, 256};  // P-256 is configured but not advertised
  EXPECT_EQ(SSL_set1_client_advertised_groups(ssl.get(), missing.data(), missing.size()), 0);
  const U16s twice = {29, 23, 29};
  EXPECT_EQ(SSL_set1_client_advertised_groups(ssl.get(), twice.data(), twice.size()), 0);
}

// The HelloRetryRequest's selected group, rewritten in flight from X25519.
TEST_F(ExactHelloPatches, AHelloRetryRequestForAnAdvertisedOnlyGroupFails) {
  ASSERT_EQ(SSL_CTX_set1_groups_list(server_.get(), "P-256"), 1);
  auto pair = test::make_memory_pair(client_.get(), server_.get());
  const U16s advertised = {29, 23, 256};
  const U16s shares = {29};
  ASSERT_EQ(SSL_set1_groups_list(pair.client.get(), "X25519:P-256"), 1);
  ASSERT_EQ(SSL_set1_client_key_shares(pair.client.get(), shares.data(), 1), 1);
  ASSERT_EQ(SSL_set1_client_advertised_groups(pair.client.get(), advertised.data(), advertised.size()), 1);
  bool tampered = false;
  EXPECT_FALSE(test::run_handshake(pair, [&](Bytes& bytes, bool to_client) {
    if (!to_client || tampered) return;
    tampered = true;
    // key_share (51) in the HelloRetryRequest carries only the group: 0017.
    for (size_t i = 0; i + 6 <= bytes.size(); i++) {
      if (u16_at(bytes, i) == 51 && u16_at(bytes, i + 2) == 2 && u16_at(bytes, i + 4) == 23) {
        bytes[i + 4] = 0x01;
        bytes[i + 5] = 0x00;
        return;
      }
    }
    ADD_FAILURE() << "no HelloRetryRequest key_share";
  }));
  EXPECT_TRUE(tampered);
  EXPECT_EQ(last_reason(), SSL_R_WRONG_CURVE);
}

TEST_F(ExactHelloPatches, GreaseEchTakesTheGivenAeadAndPayloadLength) {
  for (size_t len : {size_t{239}, size_t{100}}) {
    auto raw = hello([&](SSL* ssl) {
      SSL_set_enable_ech_grease(ssl, 1);
      ASSERT_EQ(SSL_set_ech_grease_shape(ssl, EVP_HPKE_AES_128_GCM, len), 1);
    });
    auto body = test::find_extension(raw, 0xFE0D);
    ASSERT_TRUE(body);
    EXPECT_EQ(u16_at(*body, 3), EVP_HPKE_AES_128_GCM);
    const size_t enc_len = u16_at(*body, 6);
    EXPECT_EQ(u16_at(*body, 8 + enc_len), len);
    EXPECT_EQ(body->size(), 10 + enc_len + len);
  }
  bssl::UniquePtr<SSL> ssl(SSL_new(client_.get()));
  EXPECT_EQ(SSL_set_ech_grease_shape(ssl.get(), 0x7777, 0), 0);
  EXPECT_EQ(SSL_set_ech_grease_shape(ssl.get(), 0, 5000), 0);
}

// A self-signed ML-DSA-65 certificate (ML-DSA signs without a digest).
bssl::UniquePtr<X509> ml_dsa_certificate(EVP_PKEY* key) {
  bssl::UniquePtr<X509> cert(X509_new());
  X509_NAME* name = cert ? X509_get_subject_name(cert.get()) : nullptr;
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const uint8_t*>("localhost"), -1, -1,
                                  0) ||
      !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key) ||
      !X509_sign(cert.get(), key, nullptr)) {
    return nullptr;
  }
  return cert;
}

// The server BoringSSL (and so bssl server) runs with an ML-DSA certificate:
// a client offering ML-DSA, as the chromium preset does, verifies its
// CertificateVerify; one that does not, offering BoringSSL's defaults, finds
// no common scheme.
TEST_F(ExactHelloPatches, MlDsaCertificateIsVerifiedWhenOffered) {
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_generate_from_alg(EVP_pkey_ml_dsa_65()));
  ASSERT_TRUE(key);
  auto cert = ml_dsa_certificate(key.get());
  ASSERT_TRUE(cert);
  bssl::UniquePtr<SSL_CTX> server(SSL_CTX_new(TLS_method()));
  ASSERT_TRUE(SSL_CTX_use_certificate(server.get(), cert.get()) && SSL_CTX_use_PrivateKey(server.get(), key.get()));
  const U16s prefs = {SSL_SIGN_ML_DSA_44, SSL_SIGN_ML_DSA_65, SSL_SIGN_ML_DSA_87, SSL_SIGN_ECDSA_SECP256R1_SHA256,
                      SSL_SIGN_RSA_PSS_RSAE_SHA256};
  auto offered = test::make_memory_pair(client_.get(), server.get());
  ASSERT_EQ(SSL_set_verify_algorithm_prefs(offered.client.get(), prefs.data(), prefs.size()), 1);
  ASSERT_TRUE(test::run_handshake(offered));
  EXPECT_EQ(SSL_get_peer_signature_algorithm(offered.client.get()), SSL_SIGN_ML_DSA_65);
  auto plain = test::make_memory_pair(client_.get(), server.get());
  EXPECT_FALSE(test::run_handshake(plain));
  ERR_clear_error();
}

// velk's exact form over a record: the record's order, suites, groups and
// schemes as listed, the offers it adds.
TEST_F(ExactHelloPatches, ApplyExactHelloLaysOutTheRecord) {
  Fingerprint fp;
  fp.cipher_suites = {0x1301, 0x1303, 0x1302, 0xC02B};
  fp.extensions_order = {0, 23, 65281, 10, 11, 35, 16, 5, 34, 18, 51, 43, 13, 45, 28, 27};
  fp.supported_groups = {29, 23, 256, 257};
  fp.signature_algorithms = {0x0904, 0x0403, 0x0804};
  fp.record_size_limit = 16385;
  ExactHello exact;
  exact.permute_extensions = false;
  exact.padding = false;
  exact.delegated_credentials = {0x0403, 0x0503};
  exact.request_trust_anchors = true;
  exact.trust_anchors = Bytes{3, 1, 2, 3};
  SSL_CTX_set_grease_enabled(client_.get(), 0);
  auto raw = hello([&](SSL* ssl) {
    ASSERT_EQ(SSL_set1_groups_list(ssl, "X25519:P-256"), 1);
    ASSERT_EQ(SSL_set1_client_key_shares(ssl, U16s{29}.data(), 1), 1);
    ASSERT_TRUE(apply_exact_hello(fp, exact, ssl).ok());
  });
  auto parsed = parse_client_hello(raw.data(), raw.size());
  ASSERT_TRUE(parsed.ok());
  const auto& seen = parsed.value();
  EXPECT_EQ(U16s(seen.cipher_suites.begin(), seen.cipher_suites.begin() + 3), (U16s{0x1301, 0x1303, 0x1302}));
  EXPECT_EQ(seen.supported_groups, fp.supported_groups);
  EXPECT_EQ(seen.signature_algorithms, fp.signature_algorithms);
  EXPECT_EQ(seen.record_size_limit, std::optional<uint16_t>(16385));
  // The record's order (what this handle sends of it), then what BoringSSL
  // adds that the record lacks: here trust_anchors.
  auto types = types_of(raw);
  U16s listed;
  for (uint16_t t : fp.extensions_order) {
    if (std::count(types.begin(), types.end(), t) != 0) listed.push_back(t);
  }
  listed.push_back(0xCA34);
  EXPECT_EQ(types, listed);
  for (uint16_t t : {34, 28, 51, 43}) EXPECT_EQ(std::count(types.begin(), types.end(), t), 1) << t;
  EXPECT_FALSE(test::find_extension(raw, 21));
  EXPECT_EQ(*test::find_extension(raw, 0xCA34), (Bytes{0, 4, 3, 1, 2, 3}));
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// A record's two GREASE slots (0xFFFE) at its places when the order is kept.
TEST_F(ExactHelloPatches, ApplyExactHelloPutsTheRecordsGreaseExtensionsAtTheirPlaces) {
  Fingerprint fp;
  fp.extensions_order = {kGreaseExtensionMarker, 0, 23, 65281, 10, 11, kGreaseExtensionMarker, 35, 13, 51, 43, 45};
  ExactHello exact;
  exact.permute_extensions = false;
  SSL_CTX_set_grease_enabled(client_.get(), 1);
  auto raw = hello([&](SSL* ssl) {
    SSL_set_tlsext_host_name(ssl, "example.test");
    ASSERT_TRUE(apply_exact_hello(fp, exact, ssl).ok());
  });
  EXPECT_EQ(types_of(raw), (U16s{0x0A0A, 0, 23, 65281, 10, 11, 0x0A0A, 35, 13, 51, 43, 45}));
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// With a real ECH configuration the inner ClientHello takes the same order
// and GREASE slots (compressed into the outer one where they match): the
// server decrypts it and accepts ECH.
TEST_F(ExactHelloPatches, ExplicitOrderHoldsForTheInnerHelloOfAcceptedEch) {
  bssl::ScopedEVP_HPKE_KEY key;
  ASSERT_TRUE(EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256()));
  uint8_t *config = nullptr, *list = nullptr;
  size_t config_len = 0, list_len = 0;
  ASSERT_TRUE(SSL_marshal_ech_config(&config, &config_len, 1, key.get(), "public.example", 64));
  bssl::UniquePtr<uint8_t> free_config(config);
  bssl::UniquePtr<SSL_ECH_KEYS> keys(SSL_ECH_KEYS_new());
  ASSERT_TRUE(keys && SSL_ECH_KEYS_add(keys.get(), 1, config, config_len, key.get()));
  ASSERT_TRUE(SSL_ECH_KEYS_marshal_retry_configs(keys.get(), &list, &list_len));
  bssl::UniquePtr<uint8_t> free_list(list);
  ASSERT_TRUE(SSL_CTX_set1_ech_keys(server_.get(), keys.get()));
  SSL_CTX_set_grease_enabled(client_.get(), 1);

  auto pair = test::make_memory_pair(client_.get(), server_.get());
  const U16s order = {0x0A0A, 43, 51, 0, 10, 13, 0xFE0D, 28, 34, 0x1A1A, 23, 65281, 35, 11, 45};
  const U16s dc = {0x0403};
  SSL_set_tlsext_host_name(pair.client.get(), "localhost");
  ASSERT_EQ(SSL_set1_ech_config_list(pair.client.get(), list, list_len), 1);
  ASSERT_EQ(SSL_set1_client_extension_order(pair.client.get(), order.data(), order.size()), 1);
  ASSERT_EQ(SSL_set_record_size_limit(pair.client.get(), 16385), 1);
  ASSERT_EQ(SSL_set1_client_delegated_credential_sigalgs(pair.client.get(), dc.data(), dc.size()), 1);
  Bytes outer;
  ASSERT_TRUE(test::run_handshake(pair, [&](Bytes& b, bool to_client) {
    if (!to_client && outer.empty()) outer = b;
  }));
  EXPECT_TRUE(SSL_ech_accepted(pair.client.get()));
  U16s want = order;
  want[9] = 0x0A0A;
  EXPECT_EQ(types_of(outer), want);
}

}  // namespace
}  // namespace velk
