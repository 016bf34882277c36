#include "socket_driver.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "alloc_failure.h"
#include "pipe_bio.h"

namespace velk {
namespace {

// Bytes one receive takes: a download's records decrypted in large batches.
constexpr size_t kReceiveSize = size_t{1} << 18;

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

}  // namespace

SocketDriver::SocketDriver(Connection& conn, int fd, std::optional<Clock::time_point> deadline,
                           std::function<bool()> on_signal)
    : conn_(conn), fd_(fd), deadline_(deadline), on_signal_(std::move(on_signal)) {}

SocketDriver SocketDriver::never_waiting(Connection& conn, int fd) {
  // No call waits, so none is interrupted in a wait; a signal during a
  // system call that was not waiting is handled once the call returns.
  SocketDriver driver(conn, fd, std::nullopt, [] { return true; });
  driver.never_wait_ = true;
  return driver;
}

CoreError SocketDriver::stopped(SocketStop::Kind kind, int error_number) {
  stop_ = SocketStop{kind, error_number};
  return CoreError::io("stopped at the socket");  // the binding reports stop_
}

Status SocketDriver::wait_for(short events) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline_) {
      const auto left = *deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return stopped(SocketStop::Kind::TimedOut);
      // Rounded up: a wait cut short by rounding would only come back here.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
    }
    pollfd p{fd_, events, 0};
    const int ret = poll(&p, 1, timeout_ms);
    // Errors and hang-ups count as ready: the call that follows reports them.
    if (ret > 0) return Ok{};
    if (ret == 0) continue;  // the deadline is checked above
    if (errno != EINTR) return stopped(SocketStop::Kind::System, errno);
    if (!on_signal_()) return stopped(SocketStop::Kind::Interrupted);
  }
}

Status SocketDriver::flush() {
  // Straight from the pipe: a large write's records need no second copy,
  // and what the socket does not take stays in the pipe.
  for (;;) {
    const PipeSent sent = pipe_send(SSL_get_wbio(conn_.handle()), fd_);
    if (sent.error_number != 0) return stopped(SocketStop::Kind::System, sent.error_number);
    if (sent.left == 0 || never_wait_) return Ok{};
    if (Status s = wait_for(POLLOUT); !s) return s;
  }
}

size_t SocketDriver::unsent() const { return BIO_pending(SSL_get_wbio(conn_.handle())); }

Result<bool> SocketDriver::fill(bool may_wait) {
  if (buffer_.size() < kReceiveSize) buffer_.resize(kReceiveSize);
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer_.data(), kReceiveSize, MSG_DONTWAIT);
    if (got > 0) {
      const int written = BIO_write(SSL_get_rbio(conn_.handle()), buffer_.data(), static_cast<int>(got));
      rethrow_allocation_failure();
      if (written != got) return CoreError::io("the incoming pipe refused the socket's bytes");
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return true;
    }
    if (would_block(errno)) {
      if (!may_wait || never_wait_) return false;
      if (Status s = wait_for(POLLIN); !s) return s.take_error();
    } else if (errno == EINTR) {
      if (!on_signal_()) return stopped(SocketStop::Kind::Interrupted);
    } else {
      return stopped(SocketStop::Kind::System, errno);
    }
  }
}

CoreError SocketDriver::failed_with_alert(CoreError error) {
  // Best effort: the TLS failure is what the caller must see, whatever the
  // socket does with the alert.
  const std::optional<SocketStop> kept = stop_;
  (void)flush();
  stop_ = kept;
  return error;
}

Status SocketDriver::handshake() {
  Result<bool> done = run_handshake(true);
  if (!done) return done.take_error();
  return Ok{};
}

Result<bool> SocketDriver::handshake_until_waiting() { return run_handshake(false); }

Result<bool> SocketDriver::run_handshake(bool may_wait) {
  for (;;) {
    Result<bool> done = conn_.do_handshake();
    // The last flight (a client's Finished) goes at once rather than with
    // the first write: the server takes it (and issues its tickets) while
    // the caller makes its first request, as a browser's stack sends it.
    if (done) {
      if (Status s = flush(); !s) return s.take_error();
      return true;
    }
    if (done.error().kind() != ErrorKind::WantRead) return failed_with_alert(done.take_error());
    if (Status s = flush(); !s) return s.take_error();
    if (eof_) return stopped(SocketStop::Kind::Closed);
    Result<bool> filled = fill(may_wait);
    if (!filled) return filled.take_error();
    if (!filled.value()) return false;
  }
}

Status SocketDriver::send(std::string_view data) {
  while (!data.empty()) {
    Result<size_t> written = conn_.write(data);
    if (!written) return written.take_error();
    data.remove_prefix(written.value());
  }
  return flush();
}

Result<SocketDriver::Readable> SocketDriver::wait_readable() {
  for (;;) {
    Result<bool> ready = conn_.has_plaintext();
    if (!ready) {
      if (ready.error().kind() == ErrorKind::ZeroReturn) return Readable::Ended;
      return failed_with_alert(ready.take_error());
    }
    if (ready.value()) return Readable::Plaintext;
    // The peer may be waiting for what we owe it (a Finished) first.
    if (Status s = flush(); !s) return s.take_error();
    if (eof_) return Readable::Ended;
    Result<bool> filled = fill();
    if (!filled) return filled.take_error();
    if (!filled.value()) return Readable::Nothing;
  }
}

}  // namespace velk
