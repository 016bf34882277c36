/*
 * Test helpers that build contexts from the shared test PKI and join a client and a server
 * connection with four memory pipes. make_link creates the pipes and connections, and pump copies
 * each side's output into the other's input. handshake and transfer alternate calls on both sides
 * with pumps, so neither side waits forever on the other.
 */
#include "engine_util.h"

#include <gtest/gtest.h>

namespace velk::test {
namespace {

std::unique_ptr<MemoryBio> new_pipe() {
  auto bio = MemoryBio::create();
  EXPECT_TRUE(bio.ok());
  return std::move(bio).value();
}

// Copies what from holds into to; returns false if the read fails or nothing was pending, which
// tells pump whether traffic moved.
bool move_bytes(MemoryBio& from, MemoryBio& to) {
  auto bytes = from.read(std::nullopt);
  if (!bytes.ok() || bytes.value().empty()) return false;
  const auto& b = bytes.value();
  EXPECT_TRUE(to.write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())).ok());
  return true;
}

}  // namespace

std::unique_ptr<Context> client_context() {
  auto ctx = Context::create(false);
  EXPECT_TRUE(ctx.ok());
  const auto ca = pki().ca_der();
  EXPECT_TRUE(
      ctx.value()->add_trusted_cert_der(std::string_view(reinterpret_cast<const char*>(ca.data()), ca.size())).ok());
  return std::move(ctx).value();
}

std::unique_ptr<Context> server_context(X509* leaf_cert) {
  auto ctx = Context::create(true);
  EXPECT_TRUE(ctx.ok());
  // A null leaf_cert picks the test PKI's good leaf.
  auto status = ctx.value()->load_cert_chain(pki().chain_pem(leaf_cert ? leaf_cert : pki().leaf.get()), std::nullopt,
                                             std::nullopt);
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().display());
  return std::move(ctx).value();
}

bool Link::pump() {
  // Both moves run before the results are combined; a direct a || b on the calls would skip the
  // second direction whenever the first moved bytes.
  const bool a = move_bytes(*client.out, *server.in);
  const bool b = move_bytes(*server.out, *client.in);
  return a || b;
}

Link make_link(const Context& client, const Context& server, std::optional<std::string> host, const Session* session) {
  Link link;
  link.client.in = new_pipe();
  link.client.out = new_pipe();
  link.server.in = new_pipe();
  link.server.out = new_pipe();
  std::optional<std::string_view> name;
  // A nullopt host passes no server name to the client.
  if (host) name = *host;
  auto c = client.wrap_bio(*link.client.in, *link.client.out, name, session);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
  if (c.ok()) link.client.conn = std::move(c).value();
  auto s = server.wrap_bio(*link.server.in, *link.server.out, std::nullopt, nullptr);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
  if (s.ok()) link.server.conn = std::move(s).value();
  return link;
}

Outcome handshake(Link& link) {
  Outcome out;
  bool client_done = false, server_done = false;
  // At most 20 rounds; each one steps the client, pumps, steps the server and pumps again,
  // treating WantRead as not yet done.
  for (int round = 0; round < 20; round++) {
    if (!client_done && !out.client_error) {
      auto r = link.client.conn->do_handshake();
      if (r.ok()) {
        client_done = true;
      } else if (r.error().kind() != ErrorKind::WantRead) {
        out.client_error = r.error();
      }
    }
    link.pump();
    if (!server_done && !out.server_error) {
      auto r = link.server.conn->do_handshake();
      if (r.ok()) {
        server_done = true;
      } else if (r.error().kind() != ErrorKind::WantRead) {
        out.server_error = r.error();
      }
    }
    const bool moved = link.pump();
    const bool client_finished = client_done || out.client_error;
    const bool server_finished = server_done || out.server_error;
    if (client_finished && server_finished && !moved) break;
    // After a failure the loop still waits for a round with no traffic, so alerts in flight are
    // delivered first.
    if ((out.client_error || out.server_error) && !moved) break;
  }
  return out;
}

std::string transfer(Endpoint& from, Endpoint& to, Link& link, const std::string& data) {
  auto w = from.conn->write(data);
  EXPECT_TRUE(w.ok());
  link.pump();
  std::string got;
  // Up to 10 reads, each asking for the bytes still missing; a failed read pumps and retries, and
  // a short string is returned if the data never all arrives.
  for (int i = 0; i < 10 && got.size() < data.size(); i++) {
    auto r = to.conn->read(data.size() - got.size());
    if (!r.ok()) {
      link.pump();
      continue;
    }
    got.append(r.value().begin(), r.value().end());
  }
  return got;
}

}  // namespace velk::test
