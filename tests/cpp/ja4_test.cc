/*
 * Pins the JA4 string that ja4() computes from a Fingerprint. A worked example and an empty record
 * map to fixed strings. The other cases compare slices at fixed offsets to show what each input
 * moves: the two-digit suite count at 4–5, the ALPN characters at 8–9, the second section at 11–22
 * and the third from 24 on. They also show what leaves the result unchanged: GREASE values and the
 * order of suites and extensions.
 */
#include "fingerprint/ja4.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velk {
namespace {

Fingerprint worked_example() {
  Fingerprint fp;
  fp.cipher_suites = {4865, 4866, 4867, 49195};
  fp.extensions_order = {65534, 0, 10, 13, 16, 43, 51};
  fp.signature_algorithms = {1027, 2052};
  fp.alpn = {"h2", "acme-tls/1"};
  return fp;
}

// The "04" after "t13d" is the four cipher suites, and "h2" is the first and last character of the
// first ALPN value.
TEST(Ja4, WorkedExample) { EXPECT_EQ(ja4(worked_example()), "t13d0406h2_39e807bd56df_e12c865f31a5"); }

TEST(Ja4, EmptyRecord) { EXPECT_EQ(ja4(Fingerprint{}), "t12d000000_e3b0c44298fc_d2e2adf7177b"); }

// 150 and 149 suites both print "99", so the count field saturates. The second section still
// differs by the one dropped suite, which shows the digest hashes the whole list rather than a
// capped prefix.
TEST(Ja4, CountsAreCappedButDigestsCoverEverything) {
  Fingerprint fp;
  for (uint16_t i = 0; i < 150; i++) fp.cipher_suites.push_back(static_cast<uint16_t>(0x1000 + i));
  const std::string full = ja4(fp);
  EXPECT_EQ(full.substr(4, 2), "99");
  fp.cipher_suites.pop_back();
  const std::string fewer = ja4(fp);
  EXPECT_EQ(fewer.substr(4, 2), "99");
  EXPECT_NE(full.substr(11, 12), fewer.substr(11, 12));
}

// GREASE suites, GREASE extensions, kGreaseExtensionMarker and GREASE signature algorithms are all
// added here, and the string stays equal to the plain example. So they are dropped before counting
// and hashing.
TEST(Ja4, GreaseChangesNothing) {
  Fingerprint fp = worked_example();
  fp.cipher_suites.insert(fp.cipher_suites.begin(), 0x0a0a);
  fp.extensions_order.push_back(0x2a2a);
  fp.extensions_order.push_back(kGreaseExtensionMarker);
  fp.signature_algorithms.push_back(0x3a3a);
  EXPECT_EQ(ja4(fp), ja4(worked_example()));
}

// Each case pins the two ALPN characters for one list. A single-character value repeats that
// character, and an empty first value or an empty list gives "00". A value that opens with a
// non-ASCII byte gives '0' for that position only, and "HTTP/1.1" keeps the capital H.
TEST(Ja4, AlpnCharacters) {
  struct Case {
    std::vector<std::string> alpn;
    const char* chars;
  } cases[] = {
      {{"h3"}, "h3"}, {{"acme-tls/1"}, "a1"}, {{"x"}, "xx"},        {{"-x-"}, "00"}, {{"", "h2"}, "00"},
      {{}, "00"},     {{"\xC3\xA9t"}, "0t"},  {{"HTTP/1.1"}, "H1"},
  };
  for (const auto& c : cases) {
    Fingerprint fp;
    fp.alpn = c.alpn;
    EXPECT_EQ(ja4(fp).substr(8, 2), c.chars) << (c.alpn.empty() ? "(none)" : c.alpn[0]);
  }
}

// Adding extension 43 alone turns "t12d" into "t13d" and also changes the third section, so 43
// both sets the version and is hashed there.
TEST(Ja4, SupportedVersionsSelectsThirteenAndEntersSectionC) {
  Fingerprint fp;
  fp.extensions_order = {10};
  const std::string without = ja4(fp);
  fp.extensions_order.push_back(43);
  const std::string with = ja4(fp);
  EXPECT_EQ(without.substr(0, 4), "t12d");
  EXPECT_EQ(with.substr(0, 4), "t13d");
  EXPECT_NE(without.substr(24), with.substr(24));
}

// Reversing suites and extensions leaves the string equal, so those lists are sorted before
// hashing. Reversing signature algorithms changes it, so their given order is kept.
TEST(Ja4, OrderMattersOnlyForSignatureAlgorithms) {
  Fingerprint fp = worked_example();
  std::reverse(fp.cipher_suites.begin(), fp.cipher_suites.end());
  std::reverse(fp.extensions_order.begin(), fp.extensions_order.end());
  EXPECT_EQ(ja4(fp), ja4(worked_example()));
  std::reverse(fp.signature_algorithms.begin(), fp.signature_algorithms.end());
  EXPECT_NE(ja4(fp), ja4(worked_example()));
}

}  // namespace
}  // namespace velk
