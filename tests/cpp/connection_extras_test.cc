#include "connection_extras.h"

#include <array>

#include <gtest/gtest.h>

#include "engine_util.h"
#include "session.h"

namespace velk {
namespace {

using test::handshake;
using test::make_link;

// The client takes in whatever reached it; a WantRead is expected.
void client_reads(test::Link& link) {
  link.pump();
  std::array<uint8_t, 16> buf;
  EXPECT_FALSE(link.client.conn->read_to(buf).ok());
}

TEST(ConnectionExtras, HeldBackTicketsGoOutWhenFlushed) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto link = make_link(*client, *server);
  ASSERT_TRUE(handshake(link).ok());
  ASSERT_EQ(link.client.conn->version(), "TLSv1.3");
  client_reads(link);
  // BoringSSL keeps a TLS 1.3 server's tickets for its first write.
  ASSERT_EQ(link.server.out->pending(), 0u);
  auto before = link.client.conn->session();
  EXPECT_TRUE(before == nullptr || !SSL_SESSION_has_ticket(before->handle()));

  ASSERT_TRUE(flush_held_back(*link.server.conn).ok());
  EXPECT_GT(link.server.out->pending(), 0u);
  client_reads(link);
  auto session = link.client.conn->session();
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(SSL_SESSION_has_ticket(session->handle()));

  // What went out was the tickets alone: the session resumes, and the
  // connection goes on as before.
  auto again = make_link(*client, *server, std::string("localhost"), session.get());
  ASSERT_TRUE(handshake(again).ok());
  EXPECT_TRUE(again.client.conn->session_reused());
  EXPECT_EQ(test::transfer(link.server, link.client, link, "after"), "after");
  EXPECT_TRUE(flush_held_back(*link.server.conn).ok());
  EXPECT_EQ(link.server.out->pending(), 0u);  // nothing more held back: no empty record
}

TEST(ConnectionExtras, FlushBeforeTheHandshakeDoesNothing) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto link = make_link(*client, *server);
  ASSERT_TRUE(flush_held_back(*link.server.conn).ok());
  ASSERT_TRUE(flush_held_back(*link.client.conn).ok());
  EXPECT_EQ(link.client.out->pending(), 0u);
  EXPECT_EQ(link.server.out->pending(), 0u);
  ASSERT_TRUE(handshake(link).ok());
}

}  // namespace
}  // namespace velk
