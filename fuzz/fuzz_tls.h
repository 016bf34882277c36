// Shared pieces of the connection fuzzers: a server context with a
// certificate made at start-up, a client context that accepts any
// certificate (so the fuzzer gets past verification), and a driver that runs
// a connection over bytes from the fuzzer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "context.h"
#include "memory_bio.h"

namespace velk::fuzz {

std::unique_ptr<Context> server_context();
std::unique_ptr<Context> client_context();

struct Endpoint {
  std::unique_ptr<MemoryBio> in, out;
  std::unique_ptr<Connection> conn;
};

Endpoint wrap(const Context& ctx, bool server);

// Handshake steps and reads until the connection fails or wants more input
// than there is; whatever the outcome, it must be an error value.
void drive(Endpoint& e);

// The server flights of real handshakes (TLS 1.3, then TLS 1.2), each as the
// bytes a client reads after sending its ClientHello.
std::vector<std::string> real_server_flights();

}  // namespace velk::fuzz
