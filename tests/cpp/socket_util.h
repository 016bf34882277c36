// Real peers over loopback sockets: child processes (openssl, bssl) and a
// pump that drives a core connection over a socket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "connection.h"
#include "memory_bio.h"

namespace velk::test {

int free_port();
int connect_with_retry(int port);
int listen_on(int port);
int accept_one(int listen_fd, int timeout_ms);

// Starts |argv| with stdin from |stdin_path| (or /dev/null) and stdout to
// |stdout_path| (or /dev/null). Returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& stdin_path = "",
            const std::string& stdout_path = "");
void stop(pid_t pid);

// Moves the outgoing pipe to the socket and whatever the socket has (waiting
// up to |timeout_ms|) into the incoming pipe. False when the peer closed.
bool socket_round(int fd, MemoryBio& in, MemoryBio& out, int timeout_ms);

// Steps the handshake over the socket; returns the final result.
Result<bool> handshake_over(int fd, Connection& conn, MemoryBio& in, MemoryBio& out);
// Reads until |want| bytes, the peer closes, or the time runs out.
std::string read_over(int fd, Connection& conn, MemoryBio& in, MemoryBio& out, size_t want);
void write_over(int fd, Connection& conn, MemoryBio& in, MemoryBio& out, const std::string& data);

std::string temp_dir();
void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);

}  // namespace velk::test
