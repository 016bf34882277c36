// Sessions resume only under the verification that accepted their peer.
#include "session_identity.h"

#include <gtest/gtest.h>

#include "engine_util.h"
#include "session.h"

namespace velk {
namespace {

using test::handshake;
using test::make_link;

// Returns the client's session after a full handshake, or nullptr if the handshake or the one-byte
// exchange fails.
std::unique_ptr<Session> ticket_from(const Context& client, const Context& server) {
  auto link = make_link(client, server);
  if (!handshake(link).ok()) return nullptr;
  // TLS 1.3 tickets arrive after the handshake.
  if (test::transfer(link.server, link.client, link, "x") != "x") return nullptr;
  return link.client.conn->session();
}

std::string usage_text(const Result<std::unique_ptr<Connection>>& r) {
  // Gives the detail only for a Usage error, so a success or any other failure kind yields an
  // empty string and the callers' checks fail.
  return r.ok() || r.error().kind() != ErrorKind::Usage ? "" : r.error().detail();
}

TEST(SessionIdentity, SessionOfAnUnverifyingContextIsRefused) {
  auto server = test::server_context();
  auto lax = Context::create(false).value();
  // This context neither verifies peers nor checks names, so its session accepted the server
  // unchecked.
  lax->set_verify_mode(0);
  ASSERT_TRUE(lax->set_check_hostname(false).ok());
  auto session = ticket_from(*lax, *server);
  ASSERT_TRUE(session);
  auto strict = Context::create(false).value();  // trusts nothing
  auto in = MemoryBio::create().value(), out = MemoryBio::create().value();
  // The refusal comes from wrap_bio itself, before any bytes are exchanged.
  auto refused = strict->wrap_bio(*in, *out, std::string_view("localhost"), session.get());
  EXPECT_NE(usage_text(refused).find("other verification settings"), std::string::npos);
}

TEST(SessionIdentity, SameSettingsResumeAndNamesCount) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto session = ticket_from(*client, *server);
  ASSERT_TRUE(session);
  auto alike = test::client_context();  // a new context loaded the same way
  auto again = make_link(*alike, *server, std::string("localhost"), session.get());
  ASSERT_TRUE(handshake(again).ok());
  EXPECT_TRUE(again.client.conn->session_reused());

  auto in = MemoryBio::create().value(), out = MemoryBio::create().value();
  // Same context, but the server name differs from the session's "localhost", so the session must
  // be refused.
  EXPECT_FALSE(usage_text(client->wrap_bio(*in, *out, std::string_view("example.test"), session.get())).empty());
}

TEST(SessionIdentity, TrustDigestFollowsWhatWasLoaded) {
  TrustDigest a, b;
  EXPECT_EQ(a.value(), b.value());
  a.note("der", "one");
  EXPECT_NE(a.value(), b.value());
  b.note("der", "one");
  EXPECT_EQ(a.value(), b.value());
  a.note("der", "two");
  // Plain concatenation would make "der"+"two" equal "dertwo"+"", so differing values show the
  // digest keeps fields apart.
  b.note("dertwo", "");  // kinds and inputs never run together
  EXPECT_NE(a.value(), b.value());
}

}  // namespace
}  // namespace velk
