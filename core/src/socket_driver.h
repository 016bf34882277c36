// One connection driven over a connected stream socket: each call seals,
// sends, receives and decrypts until it has what it was asked for, where a
// caller pumping the connection's memory pipes makes a system call and a
// pipe operation per step. For callers that own the socket and the pipes
// alike (velk.http's transports). Each call ends by its deadline, or, for a
// driver that never waits (an event loop's), as soon as the socket has
// nothing to give or takes nothing more. Sealed bytes a socket did not take
// stay in the connection's outgoing pipe, in order: the next call that
// sends sends them first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "buffer.h"
#include "connection.h"
#include "result.h"

namespace velk {

// What stopped a call at the socket rather than in TLS.
struct SocketStop {
  enum class Kind {
    TimedOut,     // the deadline passed
    Interrupted,  // a signal came and the caller chose to stop
    Closed,       // the peer ended the stream before the handshake did
    System,       // a system call failed: |error_number| says why
  };
  Kind kind;
  int error_number = 0;
};

class SocketDriver {
 public:
  using Clock = std::chrono::steady_clock;

  // What the connection has for a reader.
  enum class Readable {
    Plaintext,  // application data is ready
    Ended,      // the stream ended (the socket's end or the peer's close_notify)
    Nothing,    // not yet, and the driver never waits
  };

  // |fd| is a connected stream socket, blocking or not (every call here
  // polls first or does not block). |on_signal| runs when a system call was
  // interrupted by a signal and says whether to go on.
  SocketDriver(Connection& conn, int fd, std::optional<Clock::time_point> deadline, std::function<bool()> on_signal);
  // A driver whose calls never wait: each receives what the socket has and
  // sends what it takes, then returns.
  static SocketDriver never_waiting(Connection& conn, int fd);

  // Runs the handshake to its end, its last flight (a client's Finished)
  // sent.
  Status handshake();
  // As handshake(), but comes back false, its own flight sent, when it would
  // wait for the peer's: the caller works meanwhile and calls again. True
  // once the handshake is done.
  Result<bool> handshake_until_waiting();
  // Seals |data| and sends every sealed byte.
  Status send(std::string_view data);
  // Receives until application data is ready or the stream ended (Nothing
  // only from a driver that never waits).
  Result<Readable> wait_readable();
  // Sends whatever the outgoing pipe holds (alerts, KeyUpdate answers).
  Status flush();
  // Sealed bytes the socket has not taken yet.
  size_t unsent() const;

  // Set when a call failed at the socket; its Status's error is then Io.
  const std::optional<SocketStop>& stop() const { return stop_; }

 private:
  CoreError stopped(SocketStop::Kind kind, int error_number = 0);
  // Waits until the socket is ready for |events| (POLLIN or POLLOUT).
  Status wait_for(short events);
  // One receive into the incoming pipe; sets eof_ at the end of the stream.
  // Without |may_wait|, a socket with nothing to read gives false at once.
  Result<bool> fill(bool may_wait = true);
  Result<bool> run_handshake(bool may_wait);
  // |error|, after sending the alert that tells the peer why.
  CoreError failed_with_alert(CoreError error);

  Connection& conn_;
  const int fd_;
  const std::optional<Clock::time_point> deadline_;
  const std::function<bool()> on_signal_;
  bool never_wait_ = false;
  std::optional<SocketStop> stop_;
  bool eof_ = false;
  // Bytes between the socket and the pipes, for this call only: a thread
  // keeps no buffer after its calls (a pool of threads would keep one each).
  Buffer buffer_;
};

}  // namespace velk
