#include "fingerprint/fingerprint.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(Fingerprint, DefaultsAndAlphabeticalMap) {
  Fingerprint fp;
  FieldMap m = to_map(fp);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpn", "alps", "alps_use_new_codepoint", "cipher_suites",
                                            "compress_certificate", "ech", "extensions_order", "grease", "key_shares",
                                            "padding", "permute_extensions", "record_size_limit",
                                            "signature_algorithms", "supported_groups"}));
  EXPECT_EQ(std::get<std::string>(m["ech"]), "off");
  EXPECT_TRUE(std::get<bool>(m["grease"]));
  EXPECT_TRUE(std::get<bool>(m["permute_extensions"]));
  EXPECT_TRUE(std::get<bool>(m["alps_use_new_codepoint"]));
  EXPECT_FALSE(std::get<std::optional<uint64_t>>(m["padding"]).has_value());
  EXPECT_FALSE(std::get<std::optional<uint16_t>>(m["record_size_limit"]).has_value());
}

TEST(Fingerprint, MapKeepsValuesAsSupplied) {
  Fingerprint fp;
  fp.cipher_suites = {4865, 4865, 65535};
  fp.compress_certificate = {CertCompressionAlgorithm::Zstd, CertCompressionAlgorithm::Zlib};
  fp.ech = EchMode::with_config({});
  FieldMap m = to_map(fp);
  EXPECT_EQ(std::get<std::vector<uint16_t>>(m["cipher_suites"]), (std::vector<uint16_t>{4865, 4865, 65535}));
  EXPECT_EQ(std::get<std::vector<std::string>>(m["compress_certificate"]), (std::vector<std::string>{"zstd", "zlib"}));
  // An empty ECH config is still a config, not "off".
  EXPECT_TRUE(std::get<std::vector<uint8_t>>(m["ech"]).empty());
}

TEST(Fingerprint, CopiesAreIndependent) {
  Fingerprint a;
  a.alpn = {"h2"};
  Fingerprint b = a;
  b.alpn.push_back("http/1.1");
  EXPECT_EQ(a.alpn.size(), 1u);
}

TEST(CertCompression, NamesFoldAsciiCaseOnly) {
  EXPECT_EQ(cert_compression_from_name("ZSTD"), CertCompressionAlgorithm::Zstd);
  EXPECT_EQ(cert_compression_from_name("Brotli"), CertCompressionAlgorithm::Brotli);
  EXPECT_EQ(cert_compression_from_name("zlib"), CertCompressionAlgorithm::Zlib);
  for (const char* bad : {"br", " zlib", "", "zlib ", "zst"}) {
    EXPECT_FALSE(cert_compression_from_name(bad).has_value()) << bad;
  }
  EXPECT_EQ(cert_compression_code_point(CertCompressionAlgorithm::Brotli), 2);
}

TEST(Ja3, AllEmpty) {
  Fingerprint fp;
  EXPECT_EQ(ja3_string(fp), "771,,,,");
  EXPECT_EQ(ja3_hash(fp).size(), 32u);
  // MD5("771,,,,")
  EXPECT_EQ(ja3_hash(fp), "bddda940f9963577c41d7c28b1a5f65f");
}

TEST(Ja3, GreaseIsExcludedAndPointFormatsFollowExtension11) {
  Fingerprint fp;
  fp.cipher_suites = {4865, 2570, 49195};
  fp.extensions_order = {65534, 0, 11, 10, 43};
  fp.supported_groups = {29, 23};
  EXPECT_EQ(ja3_string(fp), "771,4865-49195,0-11-10-43,29-23,0");
  fp.extensions_order = {65534, 0, 10, 43};
  EXPECT_EQ(ja3_string(fp), "771,4865-49195,0-10-43,29-23,");
}

}  // namespace
}  // namespace velk
