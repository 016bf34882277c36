// The HTTP/2 client session of velk._h2 fed arbitrary server bytes after two
// requests: the first byte picks the size of the pieces the rest arrives in;
// every body piece is given back as the reader would give it back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "h2/client_session.h"

using velk::h2::ClientSession;
using velk::h2::Event;
using velk::h2::EventKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  velk::h2::SessionConfig config;
  config.settings = {{1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}};
  config.connection_window_update = 15663105;
  config.max_header_list = 262144;
  auto made = ClientSession::create(config);
  if (!made.ok()) __builtin_trap();
  ClientSession& session = *made.value();
  const std::vector<velk::h2::Field> fields = {
      {":method", "GET"}, {":authority", "example.com"}, {":scheme", "https"}, {":path", "/"}};
  (void)session.request(fields, {0, 256, true}, false, 0);
  (void)session.request(fields, {1, 220, true}, true, 1000);
  (void)session.send_data(3, reinterpret_cast<const uint8_t*>("body"), 4);
  (void)session.end_request(3);
  (void)session.take_output();
  const size_t piece = static_cast<size_t>(data[0]) * 61 + 1;
  for (size_t at = 1; at < size; at += piece) {
    std::vector<Event> events;
    size_t take = size - at < piece ? size - at : piece;
    (void)session.receive(data + at, take, events);
    for (const Event& e : events) {
      if (e.kind == EventKind::Data) {
        (void)session.window_update(0, static_cast<uint32_t>(e.data.size()));
        (void)session.window_update(e.stream_id, static_cast<uint32_t>(e.data.size()));
      }
    }
    (void)session.can_open();
    (void)session.take_output();
  }
  (void)session.reset(1, 8);
  (void)session.terminate(0);
  (void)session.take_output();
  return 0;
}
