// ClientSession against an nghttp2 server session, in memory: the preface
// as configured, priorities and field order as given, bodies handed over in
// large pieces, windows given back only when asked, bounded header blocks.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "h2/client_session.h"

namespace velk::h2 {
namespace {

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A server that records each request's fields and priority, and answers
// each with |body_size| bytes (and |extra| fields) once asked.
class Server {
 public:
  Server() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
               size_t valuelen, uint8_t, void* user) {
          auto* self = static_cast<Server*>(user);
          self->fields[frame->hd.stream_id].push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                                                       std::string(reinterpret_cast<const char*>(value), valuelen)});
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto* self = static_cast<Server*>(user);
          if (frame->hd.type == NGHTTP2_HEADERS) {
            self->priorities[frame->hd.stream_id] = frame->headers.pri_spec;
            self->flags[frame->hd.stream_id] = frame->hd.flags;
          }
          if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
            self->window_updates.push_back({frame->hd.stream_id, frame->window_update.window_size_increment});
          }
          if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            for (size_t i = 0; i < frame->settings.niv; ++i) self->settings.push_back(frame->settings.iv[i]);
          }
          return 0;
        });
    nghttp2_option* option;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);  // a server that sends huge blocks
    nghttp2_session_server_new2(&session, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Server() { nghttp2_session_del(session); }

  void feed(const std::string& bytes) {
    ASSERT_EQ(nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string drain() {
    std::string out;
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) return out;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  void answer(int32_t stream_id, size_t body_size, std::vector<nghttp2_nv> extra = {}) {
    body_left[stream_id] = body_size;
    std::vector<nghttp2_nv> nva = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE}};
    nva.insert(nva.end(), extra.begin(), extra.end());
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source*, void* user) -> ssize_t {
      auto* self = static_cast<Server*>(user);
      size_t n = std::min(length, self->body_left[id]);
      std::memset(buf, 'b', n);
      self->body_left[id] -= n;
      if (self->body_left[id] == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(session, stream_id, nva.data(), nva.size(), &provider);
  }

  nghttp2_session* session = nullptr;
  std::map<int32_t, std::vector<Field>> fields;
  std::map<int32_t, nghttp2_priority_spec> priorities;
  std::map<int32_t, uint8_t> flags;
  std::map<int32_t, size_t> body_left;
  std::vector<std::pair<int32_t, int32_t>> window_updates;
  std::vector<nghttp2_settings_entry> settings;
};

SessionConfig chromium_like() {
  SessionConfig config;
  config.settings = {{1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}, {0x1a1a, 0xdeadbeef}};
  config.connection_window_update = 15663105;
  config.max_header_list = 262144;
  return config;
}

std::vector<Field> request_fields(const std::string& path) {
  return {{":method", "GET"},     {":authority", "example.com"},
          {":scheme", "https"},   {":path", path},
          {"user-agent", "test"}, {"cookie", "a=1"},
          {"cookie", "b=2"},      {"accept", "*/*"}};
}

// Moves bytes both ways until neither side has any to send.
void exchange(ClientSession& client, Server& server, std::vector<Event>& events) {
  for (int i = 0; i < 1000; ++i) {
    std::string to_server = client.take_output();
    if (!to_server.empty()) server.feed(to_server);
    std::string to_client = server.drain();
    if (to_server.empty() && to_client.empty()) return;
    ASSERT_TRUE(client.receive(reinterpret_cast<const uint8_t*>(to_client.data()), to_client.size(), events).ok());
  }
  FAIL() << "the exchange did not settle";
}

TEST(H2Session, PrefaceIsTheConfiguredSettingsInOrderThenTheWindowUpdate) {
  auto made = ClientSession::create(chromium_like());
  ASSERT_TRUE(made.ok());
  std::string out = made.value()->take_output();
  EXPECT_EQ(hex(out), hex(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) +
                          "00001e040000000000"
                          "000100010000"
                          "000200000000"
                          "000400600000"
                          "000600040000"
                          "1a1adeadbeef"
                          "000004080000000000"
                          "00ef0001");
}

TEST(H2Session, RequestsCarryTheirPriorityAndFieldsAndBodiesComeInLargePieces) {
  SessionConfig config = chromium_like();
  config.first_stream_id = 3;
  auto made = ClientSession::create(config);
  ASSERT_TRUE(made.ok());
  ClientSession& client = *made.value();
  Server server;
  std::vector<Event> events;
  exchange(client, server, events);
  EXPECT_EQ(server.settings.size(), 5u);
  EXPECT_EQ(server.settings.back().settings_id, 0x1a1a);

  auto first = client.request(request_fields("/a"), Priority{0, 256, true}, false, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), 3);
  auto second = client.request(request_fields("/b"), Priority{3, 183, true}, false, 1000);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), 5);
  exchange(client, server, events);
  EXPECT_EQ(server.fields[3], request_fields("/a"));
  EXPECT_EQ(server.priorities[5].stream_id, 3);
  EXPECT_EQ(server.priorities[5].weight, 183);
  EXPECT_EQ(server.priorities[5].exclusive, 1);
  EXPECT_EQ(server.priorities[3].weight, 256);
  EXPECT_TRUE(server.flags[3] & NGHTTP2_FLAG_PRIORITY);
  EXPECT_TRUE(server.flags[3] & NGHTTP2_FLAG_END_STREAM);
  ASSERT_EQ(server.window_updates.size(), 2u);
  EXPECT_EQ(server.window_updates[1], std::make_pair(5, 1000));

  events.clear();
  server.answer(3, 300000);
  exchange(client, server, events);
  size_t data_events = 0, body = 0;
  bool response = false, ended = false;
  for (const Event& e : events) {
    if (e.kind == EventKind::Response) response = e.stream_id == 3 && e.headers.at(0).value == "200";
    if (e.kind == EventKind::Data) ++data_events, body += e.data.size();
    if (e.kind == EventKind::End) ended = e.stream_id == 3;
  }
  EXPECT_TRUE(response && ended);
  EXPECT_EQ(body, 300000u);
  EXPECT_LE(data_events, 3u);  // one piece per feed, not one per 16 KiB frame
  // Nothing given back until the reader says so.
  EXPECT_EQ(server.window_updates.size(), 2u);
  ASSERT_TRUE(client.window_update(0, 300000).ok());
  exchange(client, server, events);
  EXPECT_EQ(server.window_updates.back(), std::make_pair(0, 300000));
}

TEST(H2Session, AHeaderBlockPastTheLimitFailsTheStreamOnly) {
  // The limit not announced (nghttp2's server would keep to it): enforced.
  SessionConfig config = chromium_like();
  config.settings = {{1, 65536}, {4, 6291456}};
  auto made = ClientSession::create(config);
  ASSERT_TRUE(made.ok());
  ClientSession& client = *made.value();
  Server server;
  std::vector<Event> events;
  exchange(client, server, events);
  ASSERT_TRUE(client.request(request_fields("/big"), Priority{0, 256, true}, false, 0).ok());
  ASSERT_TRUE(client.request(request_fields("/small"), Priority{1, 256, true}, false, 0).ok());
  exchange(client, server, events);
  // One 3000-byte field, indexed once and then referenced: 300 kB of
  // header list from a few kilobytes.
  std::string big(3000, 'v');
  std::string name = "x-rep";
  std::vector<nghttp2_nv> extra(
      100, nghttp2_nv{(uint8_t*)name.data(), (uint8_t*)big.data(), name.size(), big.size(), NGHTTP2_NV_FLAG_NONE});
  events.clear();
  server.answer(1, 10, extra);
  server.answer(3, 10);
  exchange(client, server, events);
  std::string failure;
  bool other_answered = false;
  for (const Event& e : events) {
    if (e.kind == EventKind::Failed && e.stream_id == 1) failure = e.data;
    if (e.kind == EventKind::Response && e.stream_id == 3) other_answered = true;
    EXPECT_FALSE(e.kind == EventKind::Response && e.stream_id == 1);
  }
  EXPECT_EQ(failure, "the server sent more than 262144 bytes of headers");
  EXPECT_TRUE(other_answered);
  EXPECT_FALSE(client.failed());
}

TEST(H2Session, RefusesFieldsHttp2CannotCarryAndBadConfigs) {
  auto made = ClientSession::create(chromium_like());
  ASSERT_TRUE(made.ok());
  std::vector<Field> upper = request_fields("/");
  upper.push_back({"X-Upper", "v"});
  auto refused = made.value()->request(upper, Priority{}, false, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Usage);
  SessionConfig even = chromium_like();
  even.first_stream_id = 2;
  EXPECT_FALSE(ClientSession::create(even).ok());
}

}  // namespace
}  // namespace velk::h2
