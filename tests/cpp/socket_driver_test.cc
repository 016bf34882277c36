#include "socket_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_util.h"

namespace velk {
namespace {

using namespace std::chrono_literals;
using Clock = SocketDriver::Clock;
using Kind = SocketStop::Kind;
using Readable = SocketDriver::Readable;

// How long a peer thread's calls may take before it gives up: far beyond what
// any test needs, so that a failing test ends instead of hanging.
constexpr auto kPeerTime = 10s;

// An on_signal that always goes on.
bool keep_going() { return true; }

// A descriptor of the test's own, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The number of a descriptor that was just closed.
int closed_descriptor() {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_GE(fd.get(), 0) << strerror(errno);
  return fd.get();
}

// A client and a server connection over the two ends of a socket pair. The
// test drives the client; serve() runs the server's side on a thread of its
// own. A server still running when the link goes out of scope sees the
// client's end shut down and is waited for.
class SocketLink {
 public:
  explicit SocketLink(std::optional<TlsVersion> only = std::nullopt)
      : client_ctx_(test::client_context()), server_ctx_(test::server_context()) {
    if (only) {
      EXPECT_TRUE(server_ctx_->set_version_bounds(*only, *only).ok());
    }
    link_ = test::make_link(*client_ctx_, *server_ctx_);
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << strerror(errno);
    client_fd_ = Fd(fds[0]);
    server_fd_ = Fd(fds[1]);
  }
  ~SocketLink() {
    if (!server_.joinable()) return;
    ::shutdown(client_fd_.get(), SHUT_RDWR);
    server_.join();
  }
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  Connection& client() { return *link_.client.conn; }
  int client_fd() const { return client_fd_.get(); }
  int server_fd() const { return server_fd_.get(); }

  // |body| gets the server's connection and its end of the socket, which it
  // may close.
  void serve(std::function<void(Connection&, Fd&)> body) {
    server_ = std::thread([this, body = std::move(body)] { body(*link_.server.conn, server_fd_); });
  }
  void join() { server_.join(); }

 private:
  std::unique_ptr<Context> client_ctx_, server_ctx_;
  test::Link link_;
  Fd client_fd_, server_fd_;
  std::thread server_;
};

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::Interrupted:
      return "Interrupted";
    case Kind::Closed:
      return "Closed";
    case Kind::System:
      return "System";
  }
  return "?";
}

std::string describe(const CoreError& error, const SocketDriver& driver) {
  std::string out = error.display();
  if (const auto& stop = driver.stop()) {
    out += " (stop: ";
    out += kind_name(stop->kind);
    out += ", errno " + std::to_string(stop->error_number) + ")";
  }
  return out;
}

template <typename T>
testing::AssertionResult succeeded(const Result<T>& result, const SocketDriver& driver) {
  if (result.ok()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << describe(result.error(), driver);
}

// Whether the call failed at the socket for |kind|: an Io error, and the
// driver's stop saying why.
template <typename T>
testing::AssertionResult stopped_by(const Result<T>& result, const SocketDriver& driver, Kind kind) {
  if (result.ok()) return testing::AssertionFailure() << "the call succeeded";
  if (!driver.stop()) return testing::AssertionFailure() << "failed in TLS: " << describe(result.error(), driver);
  if (driver.stop()->kind != kind || result.error().kind() != ErrorKind::Io) {
    return testing::AssertionFailure() << "wanted " << kind_name(kind) << ", got " << describe(result.error(), driver);
  }
  return testing::AssertionSuccess();
}

// What reading through a driver gave: the bytes, and the last
// wait_readable().
struct Received {
  std::string bytes;
  Result<Readable> last = Readable::Plaintext;
};

// Reads until |limit| bytes came, the stream ended or a call failed.
Received receive(SocketDriver& driver, Connection& conn, size_t limit) {
  Received out;
  std::vector<uint8_t> chunk(size_t{1} << 16);
  while (out.bytes.size() < limit) {
    out.last = driver.wait_readable();
    if (!out.last.ok() || out.last.value() != Readable::Plaintext) break;
    const size_t room = std::min(chunk.size(), limit - out.bytes.size());
    Result<size_t> got = conn.read_to(std::span(chunk).first(room));
    EXPECT_TRUE(got.ok()) << "nothing to read after wait_readable(): " << got.error().display();
    if (!got) break;
    out.bytes.append(reinterpret_cast<const char*>(chunk.data()), got.value());
  }
  return out;
}

// Waits (at most kPeerTime) until the other end shuts down or closes,
// dropping whatever it sends meanwhile.
void wait_for_end(int fd) {
  const auto until = Clock::now() + kPeerTime;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) return;
    const ssize_t got = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
  ADD_FAILURE() << "the other end stayed open";
}

// Bytes in no repeating order, so that a lost, doubled or misplaced piece
// shows.
std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Compares byte by byte, reporting the first difference rather than
// megabytes of both.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got " << got.size() << " bytes, wanted " << want.size()
                                     << "; the first difference is at byte " << (g - got.begin());
}

// Ends a call that waits on |fd|'s other end (one whose deadline does not
// work, or that has none) by shutting |fd| down after |after|, unless the
// watchdog goes out of scope first.
class Watchdog {
 public:
  Watchdog(int fd, std::chrono::milliseconds after) {
    // The thread starts with SIGALRM blocked: the test's alarms are for the
    // test's thread.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    thread_ = std::thread([this, fd, after] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, after, [this] { return cancelled_; })) ::shutdown(fd, SHUT_RDWR);
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

// SIGALRM every |period| while in scope, to a handler installed without
// SA_RESTART: a system call blocked meanwhile fails with EINTR. Repeating,
// since an alarm that comes while the call is not yet blocked is lost.
class RepeatingAlarm {
 public:
  explicit RepeatingAlarm(std::chrono::microseconds period) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    EXPECT_EQ(sigaction(SIGALRM, &action, &old_action_), 0) << strerror(errno);
    itimerval timer{};
    timer.it_interval.tv_usec = static_cast<suseconds_t>(period.count());
    timer.it_value = timer.it_interval;
    EXPECT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0) << strerror(errno);
  }
  ~RepeatingAlarm() {
    // Stops the timer and takes an alarm still pending before the old
    // handler is back.
    sigset_t alarm, old_mask;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old_mask);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    const timespec now{};
    while (sigtimedwait(&alarm, nullptr, &now) == SIGALRM) {
    }
    sigaction(SIGALRM, &old_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  RepeatingAlarm(const RepeatingAlarm&) = delete;
  RepeatingAlarm& operator=(const RepeatingAlarm&) = delete;

 private:
  struct sigaction old_action_ {};
};

struct VersionCase {
  TlsVersion version;
  const char* name;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class SocketDriverExchange : public testing::TestWithParam<VersionCase> {};

// Larger than one receive (256 KiB) and than the socket's buffers: sending
// and receiving it takes many system calls.
constexpr size_t kLarge = size_t{3} << 20;

TEST_P(SocketDriverExchange, SmallAndLargeMessagesBothWays) {
  const std::string upload = pattern(kLarge, 1);
  const std::string download = pattern(kLarge, 2);
  std::string uploaded;
  SocketLink link(GetParam().version);  // after what its server uses
  link.serve([&](Connection& conn, Fd& fd) {
    SocketDriver driver(conn, fd.get(), Clock::now() + kPeerTime, keep_going);
    ASSERT_TRUE(succeeded(driver.handshake(), driver));
    // A short message comes back at once, not when a whole receive is full.
    Received ping = receive(driver, conn, 4);
    ASSERT_TRUE(succeeded(ping.last, driver));
    ASSERT_EQ(ping.bytes, "ping");
    ASSERT_TRUE(succeeded(driver.send("pong"), driver));
    Received large = receive(driver, conn, upload.size());
    ASSERT_TRUE(succeeded(large.last, driver));
    uploaded = std::move(large.bytes);
    ASSERT_TRUE(succeeded(driver.send(download), driver));
  });

  Connection& conn = link.client();
  SocketDriver driver(conn, link.client_fd(), Clock::now() + kPeerTime, keep_going);
  ASSERT_TRUE(succeeded(driver.handshake(), driver));
  EXPECT_EQ(conn.version(), GetParam().name);
  ASSERT_TRUE(succeeded(driver.send("ping"), driver));
  Received pong = receive(driver, conn, 4);
  ASSERT_TRUE(succeeded(pong.last, driver));
  ASSERT_EQ(pong.bytes, "pong");
  ASSERT_TRUE(succeeded(driver.send(upload), driver));
  Received downloaded = receive(driver, conn, download.size());
  EXPECT_TRUE(succeeded(downloaded.last, driver));
  link.join();
  EXPECT_TRUE(same_bytes(uploaded, upload));
  EXPECT_TRUE(same_bytes(downloaded.bytes, download));
  EXPECT_FALSE(driver.stop().has_value());
}

// handshake_until_waiting() sends its flight and comes back without waiting
// for the peer's; called again, it goes on where it stopped.
TEST_P(SocketDriverExchange, HandshakeUntilWaitingSendsItsFlightAndReturns) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  SocketLink link(GetParam().version);
  link.serve([&](Connection& conn, Fd& fd) {
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, kPeerTime, [&] { return go; })) return;
    }
    SocketDriver driver(conn, fd.get(), Clock::now() + kPeerTime, keep_going);
    ASSERT_TRUE(succeeded(driver.handshake(), driver));
    Received ping = receive(driver, conn, 4);
    ASSERT_TRUE(succeeded(ping.last, driver));
    ASSERT_EQ(ping.bytes, "ping");
  });

  Connection& conn = link.client();
  SocketDriver driver(conn, link.client_fd(), Clock::now() + kPeerTime, keep_going);
  const auto start = Clock::now();
  Result<bool> first = driver.handshake_until_waiting();  // the server has not started
  ASSERT_TRUE(succeeded(first, driver));
  EXPECT_FALSE(first.value());
  EXPECT_LT(Clock::now() - start, 2s);
  // The ClientHello is on its way: a handshake record waits at the server.
  uint8_t head = 0;
  ASSERT_EQ(recv(link.server_fd(), &head, 1, MSG_PEEK | MSG_DONTWAIT), 1) << strerror(errno);
  EXPECT_EQ(head, 0x16);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_one();
  int calls = 1;
  Result<bool> done = false;
  while (calls < 10) {
    done = driver.handshake_until_waiting();
    ++calls;
    ASSERT_TRUE(succeeded(done, driver));
    if (done.value()) break;
    // Nothing came back yet: wait for it, as the caller would.
    pollfd p{link.client_fd(), POLLIN, 0};
    ASSERT_GE(poll(&p, 1, 10000), 0) << strerror(errno);
  }
  ASSERT_TRUE(done.ok() && done.value()) << "not done after " << calls << " calls";
  EXPECT_EQ(conn.version(), GetParam().name);
  ASSERT_TRUE(succeeded(driver.send("ping"), driver));
  link.join();
  EXPECT_FALSE(driver.stop().has_value());
}

// handshake() sends its last flight (a client's Finished) before it comes
// back: the server's handshake ends with the client neither writing nor
// reading.
TEST_P(SocketDriverExchange, HandshakeSendsItsLastFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool server_done = false;
  SocketLink link(GetParam().version);
  link.serve([&](Connection& conn, Fd& fd) {
    SocketDriver driver(conn, fd.get(), Clock::now() + kPeerTime, keep_going);
    ASSERT_TRUE(succeeded(driver.handshake(), driver));
    std::lock_guard lock(mu);
    server_done = true;
    cv.notify_one();
  });

  Connection& conn = link.client();
  SocketDriver driver(conn, link.client_fd(), Clock::now() + kPeerTime, keep_going);
  ASSERT_TRUE(succeeded(driver.handshake(), driver));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kPeerTime, [&] { return server_done; }));
  }
  if (!server_done) ::shutdown(link.client_fd(), SHUT_RDWR);  // ends the server's wait
  link.join();
  EXPECT_FALSE(driver.stop().has_value());
}

// An event loop's use: calls that never wait, the test waiting in poll()
// for what each asks. A socket that refuses part of a large message keeps
// the rest in the connection's outgoing pipe, sent in order by flush()es.
TEST_P(SocketDriverExchange, NeverWaitingCallsKeepWhatTheSocketRefuses) {
  const std::string upload = pattern(kLarge, 4);
  const std::string download = pattern(kLarge, 5);
  std::string uploaded;
  SocketLink link(GetParam().version);
  link.serve([&](Connection& conn, Fd& fd) {
    SocketDriver driver(conn, fd.get(), Clock::now() + kPeerTime, keep_going);
    ASSERT_TRUE(succeeded(driver.handshake(), driver));
    Received large = receive(driver, conn, upload.size());
    ASSERT_TRUE(succeeded(large.last, driver));
    uploaded = std::move(large.bytes);
    ASSERT_TRUE(succeeded(driver.send(download), driver));
  });

  Connection& conn = link.client();
  const int fd = link.client_fd();
  auto wait_until = [&](short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPeerTime).count())) == 1;
  };
  int steps = 0;
  for (;;) {
    SocketDriver driver = SocketDriver::never_waiting(conn, fd);
    Result<bool> done = driver.handshake_until_waiting();
    ASSERT_TRUE(succeeded(done, driver));
    if (done.value()) break;
    ASSERT_LT(++steps, 20);
    ASSERT_TRUE(wait_until(POLLIN));
  }
  EXPECT_EQ(conn.version(), GetParam().name);

  SocketDriver sender = SocketDriver::never_waiting(conn, fd);
  const auto start = Clock::now();
  ASSERT_TRUE(succeeded(sender.send(upload), sender));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_GT(sender.unsent(), 0u) << "the socket took 3 MiB at once";
  int flushes = 0;
  while (sender.unsent() > 0) {
    ASSERT_TRUE(wait_until(POLLOUT));
    SocketDriver flusher = SocketDriver::never_waiting(conn, fd);
    ASSERT_TRUE(succeeded(flusher.flush(), flusher));
    ASSERT_LT(++flushes, 100000);
  }

  std::string downloaded;
  std::vector<uint8_t> chunk(size_t{1} << 16);
  while (downloaded.size() < download.size()) {
    SocketDriver reader = SocketDriver::never_waiting(conn, fd);
    Result<Readable> ready = reader.wait_readable();
    ASSERT_TRUE(succeeded(ready, reader));
    ASSERT_NE(ready.value(), Readable::Ended);
    if (ready.value() == Readable::Nothing) {
      ASSERT_TRUE(wait_until(POLLIN));
      continue;
    }
    Result<size_t> got = conn.read_to(chunk);
    ASSERT_TRUE(got.ok()) << got.error().display();
    downloaded.append(reinterpret_cast<const char*>(chunk.data()), got.value());
  }
  link.join();
  EXPECT_TRUE(same_bytes(uploaded, upload));
  EXPECT_TRUE(same_bytes(downloaded, download));
}

// A send stopped by its deadline leaves the sealed bytes the socket did not
// take in the pipe: a later call sends them first, and the peer reads an
// intact stream, not records cut in the middle.
TEST_P(SocketDriverExchange, SendStoppedAtTheDeadlineLosesNothing) {
  const std::string first = pattern(kLarge, 6);
  std::mutex mu;
  std::condition_variable cv;
  bool read_now = false;
  std::string received;
  SocketLink link(GetParam().version);
  link.serve([&](Connection& conn, Fd& fd) {
    SocketDriver driver(conn, fd.get(), Clock::now() + kPeerTime, keep_going);
    ASSERT_TRUE(succeeded(driver.handshake(), driver));
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, kPeerTime, [&] { return read_now; })) return;
    }
    Received got = receive(driver, conn, first.size() + 4);
    ASSERT_TRUE(succeeded(got.last, driver));
    received = std::move(got.bytes);
  });
  Connection& conn = link.client();
  SocketDriver driver(conn, link.client_fd(), Clock::now() + kPeerTime, keep_going);
  ASSERT_TRUE(succeeded(driver.handshake(), driver));
  SocketDriver hurried(conn, link.client_fd(), Clock::now() + 100ms, keep_going);
  ASSERT_TRUE(stopped_by(hurried.send(first), hurried, Kind::TimedOut));
  EXPECT_GT(hurried.unsent(), 0u);
  {
    std::lock_guard lock(mu);
    read_now = true;
  }
  cv.notify_one();
  SocketDriver patient(conn, link.client_fd(), Clock::now() + kPeerTime, keep_going);
  ASSERT_TRUE(succeeded(patient.send("last"), patient));
  link.join();
  EXPECT_TRUE(same_bytes(received, first + "last"));
}

INSTANTIATE_TEST_SUITE_P(Versions, SocketDriverExchange,
                         testing::Values(VersionCase{TlsVersion::Tls1_2, "TLSv1.2"},
                                         VersionCase{TlsVersion::Tls1_3, "TLSv1.3"}),
                         [](const auto& info) { return std::string(tls_version_name(info.param.version)); });

TEST(SocketDriver, CallsEndAtTheDeadline) {
  enum class Call { Handshake, WaitReadable, Send };
  struct Case {
    const char* name;
    Call call;  // after a completed handshake, but for Handshake
  };
  const std::string large = pattern(kLarge, 3);
  for (auto c : {Case{"handshake, the peer never answers", Call::Handshake},
                 Case{"wait_readable, the peer sends nothing", Call::WaitReadable},
                 Case{"send, the peer reads nothing", Call::Send}}) {
    SocketLink link;
    Watchdog watchdog(link.server_fd(), kPeerTime);
    Connection& conn = link.client();
    if (c.call != Call::Handshake) {
      // The server finishes its handshake, then neither reads nor writes.
      link.serve([](Connection& server, Fd& fd) {
        SocketDriver driver(server, fd.get(), Clock::now() + kPeerTime, keep_going);
        ASSERT_TRUE(succeeded(driver.handshake(), driver));
      });
      SocketDriver driver(conn, link.client_fd(), Clock::now() + kPeerTime, keep_going);
      ASSERT_TRUE(succeeded(driver.handshake(), driver)) << c.name;
    }
    const auto start = Clock::now();
    SocketDriver driver(conn, link.client_fd(), start + 200ms, keep_going);
    const testing::AssertionResult timed_out = [&] {
      switch (c.call) {
        case Call::Handshake:
          return stopped_by(driver.handshake(), driver, Kind::TimedOut);
        case Call::WaitReadable:
          return stopped_by(driver.wait_readable(), driver, Kind::TimedOut);
        case Call::Send:
          return stopped_by(driver.send(large), driver, Kind::TimedOut);
      }
      return testing::AssertionFailure() << "no such call";
    }();
    const auto took = Clock::now() - start;
    EXPECT_TRUE(timed_out) << c.name;
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST(SocketDriver, PeerClosingMidHandshakeIsClosed) {
  SocketLink link;
  link.serve([](Connection&, Fd& fd) {
    // Takes the ClientHello (closing with bytes unread would reset the
    // stream instead of ending it), then closes without an answer.
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPeerTime).count())), 1);
    char buf[16384];
    while (recv(fd.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    fd.reset();
  });
  SocketDriver driver(link.client(), link.client_fd(), Clock::now() + kPeerTime, keep_going);
  EXPECT_TRUE(stopped_by(driver.handshake(), driver, Kind::Closed));
}

TEST(SocketDriver, EndOfStreamAfterTheHandshake) {
  struct Case {
    const char* name;
    bool close_notify;  // else the socket closes with no close_notify
  };
  for (auto c : {Case{"socket closed", false}, Case{"close_notify", true}}) {
    SocketLink link;
    link.serve([c](Connection& server, Fd& fd) {
      SocketDriver driver(server, fd.get(), Clock::now() + kPeerTime, keep_going);
      ASSERT_TRUE(succeeded(driver.handshake(), driver));
      ASSERT_TRUE(succeeded(driver.send("last words"), driver));
      if (!c.close_notify) {
        fd.reset();
        return;
      }
      ASSERT_TRUE(server.shutdown().ok());
      ASSERT_TRUE(succeeded(driver.flush(), driver));
      // The socket stays open: the end the client sees is the close_notify.
      wait_for_end(fd.get());
    });
    Connection& conn = link.client();
    SocketDriver driver(conn, link.client_fd(), Clock::now() + 5s, keep_going);
    ASSERT_TRUE(succeeded(driver.handshake(), driver)) << c.name;
    Received got = receive(driver, conn, std::numeric_limits<size_t>::max());
    EXPECT_EQ(got.bytes, "last words") << c.name;
    ASSERT_TRUE(succeeded(got.last, driver)) << c.name;
    EXPECT_EQ(got.last.value(), Readable::Ended) << c.name;
    EXPECT_FALSE(driver.stop().has_value()) << c.name;
  }
}

TEST(SocketDriver, BadDescriptorsStopWithTheSystemError) {
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0) << strerror(errno);
  Fd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  struct Case {
    const char* name;
    bool client;  // a client sends first, a server receives first
    std::function<int()> fd;
    int error_number;
  };
  for (const auto& c : {Case{"negative, sending", true, [] { return -1; }, EBADF},
                        Case{"negative, receiving", false, [] { return -1; }, EBADF},
                        Case{"closed, receiving", false, closed_descriptor, EBADF},
                        Case{"a pipe, sending", true, [&] { return pipe_read.get(); }, ENOTSOCK}}) {
    auto server = test::server_context();
    auto client = test::client_context();
    auto link = test::make_link(*client, *server);
    Connection& conn = c.client ? *link.client.conn : *link.server.conn;
    SocketDriver driver(conn, c.fd(), std::nullopt, keep_going);
    EXPECT_TRUE(stopped_by(driver.handshake(), driver, Kind::System)) << c.name;
    if (driver.stop()) {
      EXPECT_EQ(driver.stop()->error_number, c.error_number) << c.name;
    }
  }
}

TEST(SocketDriver, SignalsAskWhetherToGoOn) {
  struct Case {
    const char* name;
    bool go_on;
    std::optional<std::chrono::milliseconds> deadline;
    Kind kind;
  };
  for (auto c : {Case{"stop", false, std::nullopt, Kind::Interrupted}, Case{"go on", true, 300ms, Kind::TimedOut}}) {
    SocketLink link;  // the server's end is never read: the handshake waits
    Watchdog watchdog(link.server_fd(), kPeerTime);
    std::optional<Clock::time_point> deadline;
    if (c.deadline) deadline = Clock::now() + *c.deadline;
    int calls = 0;
    SocketDriver driver(link.client(), link.client_fd(), deadline, [&] {
      calls++;
      return c.go_on;
    });
    const Status status = [&] {
      RepeatingAlarm alarm(10ms);
      return driver.handshake();
    }();
    EXPECT_TRUE(stopped_by(status, driver, c.kind)) << c.name;
    EXPECT_GE(calls, 1) << c.name;
  }
}

}  // namespace
}  // namespace velk
