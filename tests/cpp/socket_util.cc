/*
 * Drives real TLS peers over IPv4 loopback: helpers pick ports, connect, listen, accept, and start
 * and stop peer processes. socket_round pumps bytes between a socket and a Connection's two
 * MemoryBio pipes, and handshake_over, read_over and write_over call it whenever the connection
 * would block.
 */
#include "socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velk::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  // Binding port 0 lets the kernel choose a port; getsockname reports the choice, and closing the
  // socket frees the port for the caller.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int connect_with_retry(int port) {
  // 200 tries 50 ms apart give a starting peer about 10 seconds to begin listening.
  for (int attempt = 0; attempt < 200; attempt++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets bind succeed on a port whose earlier socket still lingers.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept_one(int listen_fd, int timeout_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  // A timeout or a poll error yields -1 without calling accept.
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  return accept(listen_fd, nullptr, nullptr);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdin_path, const std::string& stdout_path) {
  const pid_t pid = fork();
  // The parent gets the child pid, or -1 if fork failed.
  if (pid != 0) return pid;
  const int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
  const int out = open(stdout_path.empty() ? "/dev/null" : stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open("/dev/null", O_WRONLY);
  // Stderr always goes to /dev/null; exit code 126 marks a failed redirect and 127 a failed exec.
  if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

bool socket_round(int fd, MemoryBio& in, MemoryBio& out, int timeout_ms) {
  auto pending = out.read(std::nullopt);
  if (pending.ok()) {
    const auto& b = pending.value();
    for (size_t sent = 0; sent < b.size();) {
      // send may take only part of the buffer, so the loop resumes at sent; MSG_NOSIGNAL makes a
      // closed peer return an error instead of raising SIGPIPE.
      const ssize_t n = send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
  }
  pollfd p{fd, POLLIN, 0};
  // No data within the timeout still counts as an open peer.
  if (poll(&p, 1, timeout_ms) != 1) return true;
  char buf[16384];
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  (void)in.write(std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

Result<bool> handshake_over(int fd, Connection& conn, MemoryBio& in, MemoryBio& out) {
  for (int i = 0; i < 100; i++) {
    auto r = conn.do_handshake();
    // Success, or any error other than WantRead, ends the loop, and the flush sends whatever this
    // last step wrote.
    if (r.ok() || r.error().kind() != ErrorKind::WantRead) {
      socket_round(fd, in, out, 0);  // flush our last flight
      return r;
    }
    // After the peer closes, one more step lets the connection act on the final bytes and report
    // its own result.
    if (!socket_round(fd, in, out, 5000)) return conn.do_handshake();
  }
  return CoreError::protocol("handshake did not finish");
}

std::string read_over(int fd, Connection& conn, MemoryBio& in, MemoryBio& out, size_t want) {
  std::string got;
  // Whole reads are appended, so the result may exceed want.
  for (int i = 0; i < 100 && got.size() < want; i++) {
    auto r = conn.read(65536);
    if (r.ok()) {
      got.append(r.value().begin(), r.value().end());
      continue;
    }
    if (r.error().kind() != ErrorKind::WantRead) break;
    if (!socket_round(fd, in, out, 5000)) {
      // One last read picks up data that arrived together with the close.
      auto last = conn.read(65536);
      if (last.ok()) got.append(last.value().begin(), last.value().end());
      break;
    }
  }
  return got;
}

void write_over(int fd, Connection& conn, MemoryBio& in, MemoryBio& out, const std::string& data) {
  (void)conn.write(data);
  socket_round(fd, in, out, 0);
}

std::string temp_dir() {
  std::string t = "/tmp/velk-test-XXXXXX";
  return mkdtemp(t.data()) ? t : "/tmp";
}

void write_file(const std::string& path, const std::string& contents) { std::ofstream(path) << contents; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velk::test
