// One HTTP/2 client connection without I/O, over nghttp2: received bytes go
// in, bytes to send come out, and what the server said comes back as events.
// It starts as a browser does: its SETTINGS in its order (unknown ids too),
// its connection window increment, its first stream id; each request's
// HEADERS carries the priority it is given and its fields in their order.
// Windows are given back only when the caller says it consumed the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "h2/priority_setting_filter.h"
#include "result.h"

struct nghttp2_session;

namespace velk::h2 {

struct Setting {
  uint16_t id;
  uint32_t value;
};

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Priority {
  int32_t depends_on = 0;
  int32_t weight = 16;  // 1..256
  bool exclusive = false;
};

struct SessionConfig {
  std::vector<Setting> settings;          // the preface's SETTINGS, sent in this order
  uint32_t connection_window_update = 0;  // 0: none
  int32_t first_stream_id = 1;
  size_t max_header_list = 1 << 20;  // decoded bytes of one header block (RFC 9113 6.5.2's measure)
  size_t max_informational = 32;     // 1xx responses taken before the final one
};

enum class EventKind : int {
  Response = 0,  // the final response's header block (1xx blocks are skipped)
  Data = 1,      // body bytes; consecutive pieces of one stream come as one
  End = 2,       // the server ended the stream
  Reset = 3,     // the server reset the stream (RST_STREAM), |code|
  Failed = 4,    // the stream (or with id 0 the connection) failed here: |text|
  GoAway = 5,    // the server's GOAWAY: |last_stream_id|, |code|
  Window = 6,    // the send window of the stream (0: of all) may have grown
};

struct Event {
  EventKind kind = EventKind::Data;
  int32_t stream_id = 0;
  uint32_t code = 0;
  int32_t last_stream_id = 0;
  bool end_stream = false;
  std::vector<Field> headers;
  std::string data;  // Data's bytes; Failed's text
};

class ClientSession {
 public:
  // The session with the preface (magic, SETTINGS, WINDOW_UPDATE) waiting
  // in the output.
  static Result<std::unique_ptr<ClientSession>> create(const SessionConfig& config);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Feeds the server's bytes; appends what they said to |events|. A
  // connection error of the server's is a Failed event of stream 0, after
  // which input is ignored.
  Status receive(const uint8_t* data, size_t len, std::vector<Event>& events);

  // Sends a request's HEADERS (END_STREAM unless |has_body|) with
  // |priority|, then the stream's WINDOW_UPDATE if |stream_window_update|.
  Result<int32_t> request(const std::vector<Field>& fields, const Priority& priority, bool has_body,
                          uint32_t stream_window_update);
  // Body bytes of a request opened with a body; at most send_window().
  Status send_data(int32_t stream_id, const uint8_t* data, size_t len);
  Status end_request(int32_t stream_id);
  size_t send_window(int32_t stream_id) const;
  // Gives |increment| bytes of window back (stream 0: the connection's).
  Status window_update(int32_t stream_id, uint32_t increment);
  Status reset(int32_t stream_id, uint32_t code);
  // GOAWAY with |code|; nothing is received or sent after it.
  Status terminate(uint32_t code);

  // Whether a new stream can be opened now (the server's limit, ids left).
  bool can_open() const;
  size_t open_streams() const { return open_streams_; }
  bool failed() const { return failed_; }

  // The bytes to send, taken out of the session.
  std::string take_output();

 private:
  struct StreamState {
    std::vector<Field> headers;
    size_t header_bytes = 0;
    size_t informational = 0;
    bool final_seen = false;
    bool peer_reset = false;
    bool local_reset = false;
    bool too_large = false;
    // Body bytes the server may still send: its window as we announced it.
    // nghttp2 resets a stream that goes past it, but hands over the bytes
    // of the chunk that did; they are dropped here.
    int64_t window = 0;
    std::string body;  // request body bytes not yet framed
    size_t body_at = 0;
    bool body_end = false;
    bool deferred = false;
  };

  ClientSession() = default;
  Status start(const SessionConfig& config);
  Status flush();
  StreamState* stream(int32_t stream_id);
  void push(Event event);
  void fail(std::string text);

  // nghttp2's callbacks, through |user_data|.
  friend struct Callbacks;
  template <typename F>
  friend int shielded(void* user_data, F&& f);
  int on_begin_headers(int32_t stream_id);
  int on_header(int32_t stream_id, const uint8_t* name, size_t name_len, const uint8_t* value, size_t value_len);
  int on_frame_recv(const void* frame);
  int on_data_chunk(int32_t stream_id, const uint8_t* data, size_t len);
  int on_stream_close(int32_t stream_id, uint32_t code);
  int on_frame_send(const void* frame);
  int on_frame_not_send(const void* frame, int error);
  long read_body(int32_t stream_id, uint8_t* buf, size_t len, uint32_t* data_flags);

  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, StreamState> streams_;
  std::vector<Event>* events_ = nullptr;            // where receive() puts events
  std::vector<Event> pending_;                      // events that came up outside receive()
  std::unordered_map<int32_t, size_t> data_event_;  // stream -> its Data event in *events_
  size_t input_left_ = 0;  // bytes of the input being received from the current slice on
  std::string output_;
  PrioritySettingFilter priority_filter_;
  std::vector<size_t> patch_;  // value bytes to read as 0 in the slice at hand
  std::string patched_;
  std::string last_error_;
  size_t max_header_list_ = 0;
  int64_t initial_window_ = 65535;
  size_t max_informational_ = 0;
  size_t open_streams_ = 0;
  int32_t not_sent_stream_ = 0;  // the request whose HEADERS nghttp2 would not send
  int not_sent_error_ = 0;
  bool terminating_ = false;
  bool out_of_memory_ = false;  // a callback could not allocate
  bool failed_ = false;
};

}  // namespace velk::h2
