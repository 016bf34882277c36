// NSS key-log files: one line per secret that BoringSSL reports.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/base.h>

#include "result.h"

namespace velk {

// An open key-log file shared by the contexts and registry entries that use
// it. Lines from concurrent handshakes never interleave, and each reaches the
// file before the callback returns.
class KeylogWriter {
 public:
  // Opens |path| for appending, creating it with mode 0600: the file holds
  // live TLS secrets. An existing file keeps its mode and contents.
  static Result<std::shared_ptr<KeylogWriter>> open(std::string_view path);
  ~KeylogWriter();
  KeylogWriter(const KeylogWriter&) = delete;
  KeylogWriter& operator=(const KeylogWriter&) = delete;

  // Appends |line| and a newline; write errors are ignored.
  void write_line(std::string_view line);

 private:
  explicit KeylogWriter(int fd) : fd_(fd) {}

  std::mutex mu_;
  int fd_;
};

// The callback installed with SSL_CTX_set_keylog_callback.
void keylog_callback(const SSL* ssl, const char* line);

}  // namespace velk
