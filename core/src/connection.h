// One TLS connection over two memory pipes, driven step by step.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <openssl/ssl.h>

#include "buffer.h"
#include "ctx_state.h"
#include "result.h"

namespace velk {

class Context;
class Session;

class Connection {
 public:
  enum class State { NotStarted, InProgress, Complete, Closed };

  struct Cipher {
    std::string name;
    std::string protocol;
    int32_t secret_bits;
  };

  // Takes ownership of |ssl|, made on the SSL_CTX that |shared| belongs to;
  // |verify_flags| are the verify flags its context applied to it.
  Connection(bssl::UniquePtr<SSL> ssl, bool is_server, std::shared_ptr<SharedCtxState> shared, uint64_t verify_flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<bool> do_handshake();
  Result<Buffer> read(uint64_t n);
  // The same into |out| (replacing its contents), reusing its memory.
  Status read_into(uint64_t n, Buffer& out);
  // At most |out.size()| bytes into |out|, with as many SSL_read calls as it
  // takes to fill it; an error only when nothing was read.
  Result<size_t> read_to(std::span<uint8_t> out);
  // Whether a read would return bytes now: processes the records buffered
  // (post-handshake messages too) until one holds application data, without
  // taking any. False when more input is needed; ZeroReturn after the
  // peer's close_notify.
  Result<bool> has_plaintext();
  // Bytes buffered for reading, decrypted or not: about what a read can
  // return without more input (records carry a few bytes of overhead; a
  // record BoringSSL has begun reading is counted only in part).
  size_t buffered() const;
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
  // The connection that owns |ssl|, or null.
  static Connection* from_handle(const SSL* ssl);

  // Moves an in-flight server handshake to |context|'s SSL_CTX, with that
  // context's verify settings. Only from a callback of this connection's
  // handshake step, on its thread.
  void switch_context(const Context& context);

  // An opaque pointer for whoever owns this connection (the binding keeps
  // its Python object here).
  void set_owner(void* owner) { owner_ = owner; }
  void* owner() const { return owner_; }

  // Installed on client SSL_CTXs: keeps the newest resumable session of each
  // connection. TLS 1.3 tickets arrive after the handshake, and BoringSSL's
  // own session of a TLS 1.3 connection is never resumable.
  static int new_session_callback(SSL* ssl, SSL_SESSION* session);

 private:
  struct ResumableSession {
    std::mutex mu;
    bssl::UniquePtr<SSL_SESSION> session;
  };

  // Holds the gates of every SSL_CTX the connection has used for one
  // handshake-driving step (a context switched to mid-step joins it).
  class Step {
   public:
    explicit Step(Connection& conn);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Connection& conn_;
  };

  bssl::UniquePtr<SSL> ssl_;
  const bool is_server_;
  std::vector<std::shared_ptr<SharedCtxState>> ctx_states_;
  bool in_step_ = false;
  std::vector<CtxGate::Use> step_holds_;  // the running step's; kept to reuse its memory
  uint64_t verify_flags_;
  std::unique_ptr<ResumableSession> resumable_;
  State state_ = State::NotStarted;
  bool ech_rejected_ = false;
  void* owner_ = nullptr;
};

}  // namespace velk
