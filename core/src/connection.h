// One TLS connection over two memory pipes, driven step by step.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <openssl/ssl.h>

#include "buffer.h"
#include "ctx_state.h"
#include "result.h"

namespace velk {

class Session;

class Connection {
 public:
  enum class State { NotStarted, InProgress, Complete, Closed };

  struct Cipher {
    std::string name;
    std::string protocol;
    int32_t secret_bits;
  };

  // Takes ownership of |ssl|; |shared| is the client SSL_CTX's gate (null on
  // servers, whose contexts never change under a handshake).
  Connection(bssl::UniquePtr<SSL> ssl, bool is_server, std::shared_ptr<SharedCtxState> shared);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<bool> do_handshake();
  Result<Buffer> read(uint64_t n);
  // The same into |out| (replacing its contents), reusing its memory.
  Status read_into(uint64_t n, Buffer& out);
  Result<size_t> write(std::string_view data);
  Result<bool> shutdown();

  State state() const { return state_; }
  bool is_server() const { return is_server_; }
  std::optional<std::string> selected_alpn() const;
  std::optional<std::string> version() const;
  std::optional<Cipher> cipher() const;
  std::unique_ptr<Session> session() const;
  bool session_reused() const;
  std::optional<std::string> peer_sni() const;
  Result<std::vector<std::vector<uint8_t>>> peer_chain_der() const;
  bssl::UniquePtr<X509> peer_certificate() const;
  bool ech_accepted() const;
  std::optional<std::vector<uint8_t>> ech_retry_configs() const;
  // The peer's ClientHello as one handshake record (servers only).
  std::optional<std::vector<uint8_t>> captured_client_hello() const;

  SSL* handle() const { return ssl_.get(); }

  // Installed on client SSL_CTXs: keeps the newest resumable session of each
  // connection. TLS 1.3 tickets arrive after the handshake, and BoringSSL's
  // own session of a TLS 1.3 connection is never resumable.
  static int new_session_callback(SSL* ssl, SSL_SESSION* session);

 private:
  struct ResumableSession {
    std::mutex mu;
    bssl::UniquePtr<SSL_SESSION> session;
  };

  std::shared_lock<std::shared_mutex> enter() const;

  bssl::UniquePtr<SSL> ssl_;
  const bool is_server_;
  std::shared_ptr<SharedCtxState> shared_;
  std::unique_ptr<ResumableSession> resumable_;
  State state_ = State::NotStarted;
};

}  // namespace velk
