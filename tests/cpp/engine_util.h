// Drives pairs of core connections in-process: contexts with test
// certificates, and a pump that moves bytes between the two pipes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connection.h"
#include "context.h"
#include "memory_bio.h"
#include "pki.h"

namespace velk::test {

// A client context trusting the test CA.
std::unique_ptr<Context> client_context();
// A server context presenting |leaf_cert| (default: the good leaf) with the
// intermediate.
std::unique_ptr<Context> server_context(X509* leaf_cert = nullptr);

struct Endpoint {
  std::unique_ptr<MemoryBio> in, out;
  std::unique_ptr<Connection> conn;
};

struct Link {
  Endpoint client, server;
  // Moves everything pending in each direction; returns whether bytes moved.
  bool pump();
};

// Wraps both sides. Fails the calling test on a wrap_bio error.
Link make_link(const Context& client, const Context& server, std::optional<std::string> host = std::string("localhost"),
               const Session* session = nullptr);

struct Outcome {
  std::optional<CoreError> client_error, server_error;
  bool ok() const { return !client_error && !server_error; }
};
// Steps both handshakes until each completes or fails with more than a
// WantRead.
Outcome handshake(Link& link);

// Sends |data| from one side and reads it on the other.
std::string transfer(Endpoint& from, Endpoint& to, Link& link, const std::string& data);

}  // namespace velk::test
