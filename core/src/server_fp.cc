/*
 * Keeps, per server SSL handle, a copy of the peer's ClientHello. attach_capture_slot hangs a
 * mutex-guarded slot on the handle's ex_data, capture_client_hello (the select-certificate
 * callback) frames the raw body as a record and stores it, captured_client_hello copies it out,
 * and release_capture_slot detaches and frees it. BoringSSL has no free callback for the slot, so
 * release_capture_slot is the only place it is freed.
 */
#include "server_fp.h"

#include <mutex>
#include <new>

#include "alloc_failure.h"

namespace velk {
namespace {

// Allocated once; no free callback, so BoringSSL never frees a slot itself.
int capture_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

ClientHelloSlot* slot_of(const SSL* ssl) {
  return static_cast<ClientHelloSlot*>(SSL_get_ex_data(ssl, capture_index()));
}

}  // namespace

void ClientHelloSlot::store(std::vector<uint8_t> record) {
  std::optional<std::vector<uint8_t>> incoming(std::move(record));
  std::lock_guard<std::mutex> lock(mu_);
  // The old record moves into |incoming| and is freed after the lock is released.
  std::swap(record_, incoming);
}

std::optional<std::vector<uint8_t>> ClientHelloSlot::copy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_;
}

bool attach_capture_slot(SSL* ssl) {
  auto* slot = new ClientHelloSlot;
  if (!SSL_set_ex_data(ssl, capture_index(), slot)) {
    delete slot;
    return false;
  }
  return true;
}

void release_capture_slot(SSL* ssl) {
  ClientHelloSlot* slot = slot_of(ssl);
  if (slot == nullptr) return;
  // The pointer is cleared before the delete, so a second release finds null and does nothing.
  SSL_set_ex_data(ssl, capture_index(), nullptr);
  delete slot;
}

std::optional<std::vector<uint8_t>> captured_client_hello(const SSL* ssl) {
  const ClientHelloSlot* slot = slot_of(ssl);
  return slot ? slot->copy() : std::nullopt;
}

std::vector<uint8_t> frame_client_hello(const uint8_t* body, size_t len) {
  std::vector<uint8_t> record;
  record.reserve(len + 9);
  const size_t record_len = len + 4;
  // For a 100-byte body: 16 03 01, record length 104 as 00 68, handshake type 01, body length 100
  // as 00 00 64, then the body.
  for (size_t b : {size_t{0x16}, size_t{0x03}, size_t{0x01}, record_len >> 8, record_len & 0xFF, size_t{0x01},
                   len >> 16, (len >> 8) & 0xFF, len & 0xFF}) {
    record.push_back(static_cast<uint8_t>(b));
  }
  record.insert(record.end(), body, body + len);
  return record;
}

ssl_select_cert_result_t capture_client_hello(const SSL_CLIENT_HELLO* hello) {
  if (hello == nullptr || hello->ssl == nullptr || hello->client_hello == nullptr || hello->client_hello_len == 0 ||
      hello->client_hello_len > kMaxCapturedBody) {
    // Missing, empty or oversized hellos are skipped rather than refused: the handshake goes on
    // with nothing captured.
    return ssl_select_cert_success;
  }
  ClientHelloSlot* slot = slot_of(hello->ssl);
  try {
    if (slot != nullptr) slot->store(frame_client_hello(hello->client_hello, hello->client_hello_len));
  } catch (const std::bad_alloc&) {
    note_allocation_failure();
    // Failing the callback aborts the handshake instead of leaving a partial capture.
    return ssl_select_cert_error;
  }
  return ssl_select_cert_success;
}

}  // namespace velk
