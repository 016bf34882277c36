/*
 * Wraps one BoringSSL SSL handle, which the Connection owns, and drives its handshake, reads,
 * writes and shutdown. Each of these runs inside a Step that holds a use of the gate of every
 * SharedCtxState the connection has touched, so gate writes from a Context are kept out of the
 * step. The handle points back to its Connection through an ex_data slot, and static callbacks
 * such as new_session_callback use that slot to find it. A client keeps the newest session
 * BoringSSL delivers in a mutex-guarded slot, and session() prefers that one. The state moves from
 * NotStarted through InProgress to Complete, or to Closed after a finished shutdown; version,
 * session and ECH acceptance are reported only once it is Complete.
 */
#include "connection.h"

#include <algorithm>
#include <climits>

#include <openssl/err.h>

#include "alloc_failure.h"
#include "context.h"
#include "error.h"
#include "server_fp.h"
#include "session.h"

namespace velk {
namespace {

// Maps a wire version to its display name. Any version outside TLS 1.0 to 1.3 gets no name:
// version() then reports none, and cipher() falls back to "TLS".
std::optional<std::string> version_name(int version) {
  switch (version) {
    case TLS1_VERSION:
      return "TLSv1";
    case TLS1_1_VERSION:
      return "TLSv1.1";
    case TLS1_2_VERSION:
      return "TLSv1.2";
    case TLS1_3_VERSION:
      return "TLSv1.3";
    default:
      return std::nullopt;
  }
}

// One ex_data index serves every handle and is allocated on first use; a function-local static is
// initialized exactly once, even when threads race.
int connection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Splits a packed queue code into library and reason. ERR_peek_last_error gives 0 on an empty
// queue, which matches neither.
bool is_ech_rejection(uint32_t packed) {
  return ERR_GET_LIB(packed) == ERR_LIB_SSL && ERR_GET_REASON(packed) == SSL_R_ECH_REJECTED;
}

}  // namespace

Connection::Connection(bssl::UniquePtr<SSL> ssl, bool is_server, std::shared_ptr<SharedCtxState> shared,
                       uint64_t verify_flags)
    : ssl_(std::move(ssl)), is_server_(is_server), ctx_states_{std::move(shared)}, verify_flags_(verify_flags) {
  // Only clients get a slot for sessions. Without it, new_session_callback returns 0 and leaves
  // the session with BoringSSL.
  if (!is_server_) resumable_ = std::make_unique<ResumableSession>();
  // Must be set before any handshake callback calls from_handle on this handle.
  SSL_set_ex_data(ssl_.get(), connection_index(), this);
}

Connection::~Connection() {
  release_capture_slot(ssl_.get());
  // Runs before member destruction releases ssl_. From then on, from_handle on this handle gives
  // null rather than this object.
  SSL_set_ex_data(ssl_.get(), connection_index(), nullptr);
}

Connection* Connection::from_handle(const SSL* ssl) {
  return static_cast<Connection*>(SSL_get_ex_data(ssl, connection_index()));
}

int Connection::new_session_callback(SSL* ssl, SSL_SESSION* session) {
  Connection* conn = from_handle(ssl);
  // Returning 0 tells BoringSSL it keeps its own reference, so nothing is adopted here.
  if (conn == nullptr || !conn->resumable_) return 0;
  bssl::UniquePtr<SSL_SESSION> incoming(session);  // we take the reference
  // incoming is declared before the lock, so the older session swapped into it is freed after the
  // mutex is released. Returning 1 confirms that the reference was taken.
  std::lock_guard<std::mutex> lock(conn->resumable_->mu);
  std::swap(conn->resumable_->session, incoming);
  return 1;
}

Connection::Step::Step(Connection& conn) : conn_(conn) {
  // in_step_ lets switch_context add a use when a context joins mid-step, so that context's gate
  // is also held until the step ends.
  for (const auto& state : conn.ctx_states_) conn.step_holds_.push_back(state->gate.use());
  conn.in_step_ = true;
}

Connection::Step::~Step() {
  conn_.in_step_ = false;
  // clear() drops every use but keeps the vector's capacity for the next step.
  conn_.step_holds_.clear();
}

void Connection::switch_context(const Context& context) {
  const std::shared_ptr<SharedCtxState>& state = context.shared_state();
  // The states are compared by pointer, so switching back to a context already used adds no second
  // entry or gate use.
  if (std::find(ctx_states_.begin(), ctx_states_.end(), state) == ctx_states_.end()) {
    ctx_states_.push_back(state);
    if (in_step_) step_holds_.push_back(state->gate.use());
  }
  SSL_set_SSL_CTX(ssl_.get(), context.ssl_ctx());
  // The returned flags are stored so that the next switch can clear exactly these before setting
  // its own.
  verify_flags_ = context.apply_verify_settings(ssl_.get(), verify_flags_);
  // The new SSL_CTX's session ID context came with it: resume only sessions
  // made under this context's verification of client certificates. On
  // failure the handle keeps the SSL_CTX's own, which resumes nothing of ours.
  Status bound = context.bind_session_identity(ssl_.get(), std::nullopt);
  (void)bound;
}

Result<bool> Connection::do_handshake() {
  // A finished handshake returns true again without touching the handle.
  if (state_ == State::Complete) return true;
  state_ = State::InProgress;
  Step step(*this);
  const int ret = SSL_do_handshake(ssl_.get());
  rethrow_allocation_failure();
  if (ret == 1) {
    state_ = State::Complete;
    return true;
  }
  // Only a rejection leaves retry configurations to read.
  ech_rejected_ = ech_rejected_ || is_ech_rejection(ERR_peek_last_error());
  CoreError error = classify_ssl_error(ssl_.get(), ret);
  // Report a certificate that was verified and failed as such. BoringSSL
  // answers X509_V_ERR_INVALID_CALL while there is no session to look at,
  // which is no verification failure.
  const long verify = SSL_get_verify_result(ssl_.get());
  // Only a Protocol error with peer verification requested becomes a verification error. For
  // example, a client whose verify result is X509_V_ERR_CERT_HAS_EXPIRED gets verification_error
  // instead of the generic error.
  if (error.kind() == ErrorKind::Protocol && (SSL_get_verify_mode(ssl_.get()) & SSL_VERIFY_PEER) &&
      verify != X509_V_OK && verify != X509_V_ERR_INVALID_CALL) {
    return verification_error(ssl_.get());
  }
  return error;
}

Result<Buffer> Connection::read(uint64_t n) {
  Buffer out;
  if (Status s = read_into(n, out); !s) return s.take_error();
  return out;
}

Status Connection::read_into(uint64_t n, Buffer& buf) {
  buf.clear();
  // A zero-byte request returns an empty buffer without calling SSL_read, so even a closed
  // connection gives no error here.
  if (n == 0) return Ok{};
  // SSL_read takes an int length, so one request is capped at INT_MAX bytes.
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(n, INT_MAX));
  // Size the buffer by what is already buffered and grow it towards |limit|
  // only as data keeps arriving.
  buf.resize(std::min(limit, std::max<size_t>(buffered(), 16384)));
  size_t filled = 0;
  // Worked case: n=100000 with 20000 bytes buffered. The buffer starts at min(100000,
  // max(20000,16384)) = 20000; each full read doubles it to 40000, then 80000, then 100000, where
  // it is capped at the limit. The loop stops on a short read, an error, or reaching the limit.
  for (;;) {
    Result<size_t> got = read_to(std::span(buf).subspan(filled));
    // An error after some bytes were read is not reported by this call; those bytes are returned
    // instead.
    if (!got && filled == 0) {
      buf.clear();
      return got.take_error();
    }
    filled += got ? got.value() : 0;
    if (!got || filled < buf.size() || filled == limit) break;
    buf.resize(std::min(limit, 2 * buf.size()));
  }
  buf.resize(filled);
  return Ok{};
}

Result<size_t> Connection::read_to(std::span<uint8_t> out) {
  const size_t limit = std::min<size_t>(out.size(), INT_MAX);
  size_t filled = 0;
  Step step(*this);
  // Each SSL_read returns at most one record's plaintext, so it takes several calls to fill a
  // large span.
  while (filled < limit) {
    const int ret = SSL_read(ssl_.get(), out.data() + filled, static_cast<int>(limit - filled));
    rethrow_allocation_failure();
    if (ret <= 0) {
      CoreError error = classify_ssl_error(ssl_.get(), ret);
      // Once bytes are in hand, the error is dropped and the partial count is returned.
      if (filled == 0) return error;
      break;
    }
    filled += static_cast<size_t>(ret);
  }
  return filled;
}

Result<bool> Connection::has_plaintext() {
  // SSL_pending counts plaintext that is already decrypted. Only when there is none does the
  // one-byte peek make BoringSSL process the buffered records without consuming data.
  if (SSL_pending(ssl_.get()) > 0) return true;
  Step step(*this);
  uint8_t byte;
  const int ret = SSL_peek(ssl_.get(), &byte, 1);
  rethrow_allocation_failure();
  if (ret > 0) return true;
  CoreError error = classify_ssl_error(ssl_.get(), ret);
  // WantRead means the input ran out before any application data arrived. ZeroReturn and every
  // other error are passed on.
  if (error.kind() == ErrorKind::WantRead) return false;
  return error;
}

// Sums the decrypted plaintext held in the SSL and the raw bytes still waiting in its read BIO.
size_t Connection::buffered() const { return SSL_pending(ssl_.get()) + BIO_pending(SSL_get_rbio(ssl_.get())); }

Result<size_t> Connection::write(std::string_view data) {
  // Empty data returns 0 without calling SSL_write.
  if (data.empty()) return size_t{0};
  Step step(*this);
  // Data longer than INT_MAX is cut, so the caller sees a count below data.size() and must write
  // the rest.
  const int ret = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
  rethrow_allocation_failure();
  if (ret > 0) return static_cast<size_t>(ret);
  return classify_ssl_error(ssl_.get(), ret);
}

Result<bool> Connection::shutdown() {
  Step step(*this);
  const int ret = SSL_shutdown(ssl_.get());
  rethrow_allocation_failure();
  // 1 means both close_notify alerts were exchanged. 0 means ours was sent but the peer's has not
  // yet arrived, so the call returns false.
  if (ret == 1) {
    state_ = State::Closed;
    return true;
  }
  if (ret == 0) return false;
  return classify_ssl_error(ssl_.get(), ret);
}

std::optional<std::string> Connection::selected_alpn() const {
  const uint8_t* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &data, &len);
  if (data == nullptr || len == 0) return std::nullopt;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), len));
}

std::optional<std::string> Connection::version() const {
  if (state_ != State::Complete) return std::nullopt;
  return version_name(SSL_version(ssl_.get()));
}

std::optional<Connection::Cipher> Connection::cipher() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_.get());
  if (c == nullptr) return std::nullopt;
  std::string protocol = "TLS";
  // A cipher can exist before the handshake completes; until then, or for a version with no name,
  // the protocol reads "TLS".
  if (state_ == State::Complete) protocol = version_name(SSL_version(ssl_.get())).value_or("TLS");
  return Cipher{utf8_lossy(SSL_CIPHER_get_name(c)), std::move(protocol), SSL_CIPHER_get_bits(c, nullptr)};
}

std::unique_ptr<Session> Connection::session() const {
  if (state_ != State::Complete) return nullptr;
  // The session from new_session_callback is preferred, since the handle's own session of a TLS
  // 1.3 connection is not resumable.
  if (resumable_) {
    std::lock_guard<std::mutex> lock(resumable_->mu);
    if (resumable_->session) {
      // The extra reference lets the returned Session and the slot each own one.
      SSL_SESSION_up_ref(resumable_->session.get());
      return std::make_unique<Session>(bssl::UniquePtr<SSL_SESSION>(resumable_->session.get()));
    }
  }
  // The fallback is the handle's session. SSL_get1_session gives a new reference or null, and null
  // gives no Session.
  bssl::UniquePtr<SSL_SESSION> s(SSL_get1_session(ssl_.get()));
  return s ? std::make_unique<Session>(std::move(s)) : nullptr;
}

bool Connection::session_reused() const { return SSL_session_reused(ssl_.get()) == 1; }

std::optional<std::string> Connection::peer_sni() const {
  const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return std::nullopt;
  return utf8_lossy(name);
}

Result<std::vector<std::vector<uint8_t>>> Connection::peer_chain_der() const {
  std::vector<std::vector<uint8_t>> out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
  // A missing chain yields an empty list; null entries are skipped.
  for (size_t i = 0; chain && i < sk_X509_num(chain); i++) {
    X509* cert = sk_X509_value(chain, i);
    if (cert == nullptr) continue;
    const int len = i2d_X509(cert, nullptr);
    // i2d_X509 is called twice: first with null to get the length, then to write, which advances
    // p. Any encoding failure aborts the whole chain.
    if (len <= 0) return error_from_queue("i2d_X509 (length)");
    std::vector<uint8_t> der(static_cast<size_t>(len));
    uint8_t* p = der.data();
    const int written = i2d_X509(cert, &p);
    if (written <= 0) return error_from_queue("i2d_X509 (write)");
    der.resize(std::min(len, written));
    out.push_back(std::move(der));
  }
  return out;
}

bssl::UniquePtr<X509> Connection::peer_certificate() const {
  return bssl::UniquePtr<X509>(SSL_get_peer_certificate(ssl_.get()));
}

// Reports false before the handshake is Complete, whatever BoringSSL says.
bool Connection::ech_accepted() const { return state_ == State::Complete && SSL_ech_accepted(ssl_.get()) == 1; }

// BoringSSL has retry configurations only after the server rejected ECH;
// otherwise what it reports is no configuration list.
std::optional<std::vector<uint8_t>> Connection::ech_retry_configs() const {
  // ech_rejected_ is set only by do_handshake when it sees an ECH rejection; without it, nothing
  // is read from the handle.
  if (!ech_rejected_) return std::nullopt;
  const uint8_t* data = nullptr;
  size_t len = 0;
  SSL_get0_ech_retry_configs(ssl_.get(), &data, &len);
  if (data == nullptr || len == 0) return std::nullopt;
  return std::vector<uint8_t>(data, data + len);
}

std::optional<std::vector<uint8_t>> Connection::captured_client_hello() const {
  // A client never looks for a ClientHello and gets none.
  return is_server_ ? velk::captured_client_hello(ssl_.get()) : std::nullopt;
}

}  // namespace velk
