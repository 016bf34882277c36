#include "h2/client_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace velk::h2 {

namespace {

constexpr int32_t kMaxStreamId = 0x7fffffff;
// RFC 9113 6.5.2: a field's size is its name, its value and 32.
constexpr size_t kFieldOverhead = 32;
// 8 KiB hold at most 910 SETTINGS or 481 PINGs; nghttp2 fails at 1000
// queued answers.
constexpr size_t kReceiveSlice = 8192;
constexpr size_t kMaxRequestHeaderBlock = 1 << 20;
constexpr const char* kOutOfMemory = "the HTTP/2 session ran out of memory";

std::string nghttp2_text(int rv) { return nghttp2_strerror(rv); }

CoreError engine_error(const char* what, int rv) {
  return CoreError::protocol(std::string(what) + ": " + nghttp2_text(rv));
}

ClientSession* self_of(void* user_data) { return static_cast<ClientSession*>(user_data); }

// RAII for nghttp2's callback and option records while a session is made.
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* p) const { nghttp2_session_callbacks_del(p); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* p) const { nghttp2_option_del(p); }
};

Event event(EventKind kind, int32_t stream_id) {
  Event e;
  e.kind = kind;
  e.stream_id = stream_id;
  return e;
}

// A response's :status when it is three digits, else -1.
int status_of(const std::vector<Field>& headers) {
  for (const Field& f : headers) {
    if (f.name != ":status") continue;
    if (f.value.size() != 3) return -1;
    int status = 0;
    for (char c : f.value) {
      if (c < '0' || c > '9') return -1;
      status = status * 10 + (c - '0');
    }
    return status;
  }
  return -1;
}

// RFC 9113 8.2: lowercase names, no NUL, CR or LF anywhere, and the
// pseudo-header fields before the others. nghttp2 sends what it is given.
bool valid_fields(const std::vector<Field>& fields) {
  bool regular = false;
  for (const Field& f : fields) {
    const bool pseudo = !f.name.empty() && f.name[0] == ':';
    regular = regular || !pseudo;
    if (f.name.empty() || (pseudo && regular)) return false;
    for (char c : f.name) {
      if ((c >= 'A' && c <= 'Z') || c == '\0' || c == '\r' || c == '\n') return false;
    }
    if (f.value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

// The C callbacks nghttp2 calls, each handing over to the session. No
// exception may cross nghttp2's C frames: an allocation failure fails the
// callback, and the session fails once nghttp2 has returned.
template <typename F>
int shielded(void* user_data, F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    self_of(user_data)->out_of_memory_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

struct Callbacks {
  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return shielded(user_data, [&] { return self_of(user_data)->on_begin_headers(frame->hd.stream_id); });
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_len,
                    const uint8_t* value, size_t value_len, uint8_t, void* user_data) {
    return shielded(user_data, [&] {
      return self_of(user_data)->on_header(frame->hd.stream_id, name, name_len, value, value_len);
    });
  }
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return shielded(user_data, [&] { return self_of(user_data)->on_frame_recv(frame); });
  }
  static int data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                        void* user_data) {
    return shielded(user_data, [&] { return self_of(user_data)->on_data_chunk(stream_id, data, len); });
  }
  static int stream_close(nghttp2_session*, int32_t stream_id, uint32_t code, void* user_data) {
    return shielded(user_data, [&] { return self_of(user_data)->on_stream_close(stream_id, code); });
  }
  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return shielded(user_data, [&] { return self_of(user_data)->on_frame_send(frame); });
  }
  static int frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* user_data) {
    return shielded(user_data, [&] { return self_of(user_data)->on_frame_not_send(frame, error); });
  }
  static int error(nghttp2_session*, int, const char* msg, size_t len, void* user_data) {
    return shielded(user_data, [&] {
      self_of(user_data)->last_error_.assign(msg, len);
      return 0;
    });
  }
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source*, void* user_data) {
    return self_of(user_data)->read_body(stream_id, buf, length, data_flags);  // copies only
  }
};

Result<std::unique_ptr<ClientSession>> ClientSession::create(const SessionConfig& config) {
  std::unique_ptr<ClientSession> session(new ClientSession());
  Status started = session->start(config);
  if (!started) return started.take_error();
  return session;
}

Status ClientSession::start(const SessionConfig& config) {
  if (config.first_stream_id < 1 || config.first_stream_id % 2 == 0) {
    return CoreError::usage("the first stream id must be odd and positive");
  }
  max_header_list_ = config.max_header_list;
  max_informational_ = config.max_informational;
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0) return engine_error("callbacks", rv);
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), Callbacks::stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), Callbacks::frame_send);
  nghttp2_session_callbacks_set_error_callback2(callbacks.get(), Callbacks::error);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks.get(), Callbacks::frame_not_send);

  nghttp2_option* raw_option = nullptr;
  if (int rv = nghttp2_option_new(&raw_option); rv != 0) return engine_error("options", rv);
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  // Windows go back when the reader has taken the data (window_update),
  // as browsers give them back, never on receipt: a reader that stops
  // stops the server.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  // No limit on streams until the server states one, as the browsers.
  nghttp2_option_set_peer_max_concurrent_streams(option.get(), 0xffffffffu);
  // Request header blocks up to 1 MiB (nghttp2's default refuses past
  // 64 KiB); a larger one is refused by request().
  nghttp2_option_set_max_send_header_block_length(option.get(), kMaxRequestHeaderBlock);

  if (int rv = nghttp2_session_client_new2(&session_, callbacks.get(), this, option.get()); rv != 0) {
    session_ = nullptr;
    return engine_error("session", rv);
  }
  if (config.first_stream_id != 1) {
    if (int rv = nghttp2_session_set_next_stream_id(session_, config.first_stream_id); rv != 0) {
      return engine_error("first stream id", rv);
    }
  }
  std::vector<nghttp2_settings_entry> entries;
  entries.reserve(config.settings.size());
  for (const Setting& s : config.settings) {
    entries.push_back({s.id, s.value});
    if (s.id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) initial_window_ = s.value;
  }
  // nghttp2 sends the entries as given, in their order, ids it does not
  // know included (a GREASE id).
  if (int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()); rv != 0) {
    return engine_error("SETTINGS", rv);
  }
  if (config.connection_window_update != 0) {
    if (int rv = nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<int32_t>(config.connection_window_update));
        rv != 0) {
      return engine_error("WINDOW_UPDATE", rv);
    }
  }
  return flush();
}

ClientSession::~ClientSession() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

Status ClientSession::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (out_of_memory_) {
      fail(kOutOfMemory);
      return CoreError::protocol(kOutOfMemory);
    }
    if (n < 0) {
      fail("HTTP/2 engine error: " + nghttp2_text(static_cast<int>(n)));
      return CoreError::protocol(nghttp2_text(static_cast<int>(n)));
    }
    if (n == 0) return Ok{};
    output_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

std::string ClientSession::take_output() { return std::exchange(output_, std::string()); }

ClientSession::StreamState* ClientSession::stream(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

void ClientSession::push(Event event) {
  std::vector<Event>& out = events_ != nullptr ? *events_ : pending_;
  data_event_.erase(event.stream_id);
  out.push_back(std::move(event));
}

void ClientSession::fail(std::string text) {
  if (failed_) return;
  failed_ = true;
  Event e = event(EventKind::Failed, 0);
  e.data = std::move(text);
  push(std::move(e));
}

Status ClientSession::receive(const uint8_t* data, size_t len, std::vector<Event>& events) {
  events_ = &events;
  data_event_.clear();
  for (Event& e : pending_) events.push_back(std::move(e));
  pending_.clear();
  // In slices, with what they make us send taken out between them: a
  // slice holds fewer PINGs or SETTINGS than nghttp2's limit on queued
  // answers, so a peer that floods them meets the caller's write timeouts
  // (its answers wait in the caller's bounded buffers) and not a failure.
  Status sent = Ok{};
  for (size_t at = 0; at < len && !failed_ && !terminating_ && sent;) {
    size_t take = std::min(len - at, kReceiveSlice);
    const uint8_t* slice = data + at;
    patch_.clear();
    priority_filter_.scan(slice, take, patch_);
    if (!patch_.empty()) {
      // The server's SETTINGS_NO_RFC7540_PRIORITIES reads as 0: requests
      // keep their HEADERS priority, as the browsers send it.
      patched_.assign(reinterpret_cast<const char*>(slice), take);
      for (size_t p : patch_) patched_[p] = 0;
      slice = reinterpret_cast<const uint8_t*>(patched_.data());
    }
    input_left_ = len - at;
    ssize_t rv = nghttp2_session_mem_recv(session_, slice, take);
    if (out_of_memory_) {
      fail(kOutOfMemory);
      break;
    }
    if (rv < 0) {
      fail("HTTP/2 protocol error: " + nghttp2_text(static_cast<int>(rv)));
      break;
    }
    at += take;
    sent = flush();
  }
  events_ = nullptr;
  data_event_.clear();
  return sent;
}

int ClientSession::on_begin_headers(int32_t stream_id) {
  if (StreamState* s = stream(stream_id)) {
    s->headers.clear();
    s->header_bytes = 0;
  }
  return 0;
}

int ClientSession::on_header(int32_t stream_id, const uint8_t* name, size_t name_len, const uint8_t* value,
                             size_t value_len) {
  StreamState* s = stream(stream_id);
  if (s == nullptr) return 0;
  // HPACK lets a few bytes stand for a large field again and again: the
  // decoded block is bounded here, whatever nghttp2 accepts.
  s->header_bytes += name_len + value_len + kFieldOverhead;
  if (s->header_bytes > max_header_list_) {
    s->too_large = true;
    s->headers.clear();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (s->final_seen) return 0;  // trailers: not kept
  s->headers.push_back({std::string(reinterpret_cast<const char*>(name), name_len),
                        std::string(reinterpret_cast<const char*>(value), value_len)});
  return 0;
}

int ClientSession::on_frame_recv(const void* raw) {
  const auto* frame = static_cast<const nghttp2_frame*>(raw);
  const int32_t id = frame->hd.stream_id;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      StreamState* s = stream(id);
      if (s == nullptr) return 0;
      if (!s->final_seen) {
        int status = status_of(s->headers);
        if (status >= 100 && status < 200 && status != 101 && !end) {
          s->headers.clear();
          if (++s->informational > max_informational_) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
            s->local_reset = true;
            Event e = event(EventKind::Failed, id);
            e.data = "the server sent more than " + std::to_string(max_informational_) + " informational responses";
            push(std::move(e));
          }
          return 0;
        }
        s->final_seen = true;
        Event e = event(EventKind::Response, id);
        e.end_stream = end;
        e.headers = std::move(s->headers);
        s->headers.clear();
        push(std::move(e));
      }
      if (end) push(event(EventKind::End, id));
      return 0;
    }
    case NGHTTP2_DATA:
      if (end && stream(id) != nullptr) push(event(EventKind::End, id));
      return 0;
    case NGHTTP2_RST_STREAM:
      if (StreamState* s = stream(id)) {
        s->peer_reset = true;
        Event e = event(EventKind::Reset, id);
        e.code = frame->rst_stream.error_code;
        push(std::move(e));
      }
      return 0;
    case NGHTTP2_GOAWAY: {
      Event e = event(EventKind::GoAway, 0);
      e.code = frame->goaway.error_code;
      e.last_stream_id = frame->goaway.last_stream_id;
      push(std::move(e));
      return 0;
    }
    case NGHTTP2_PUSH_PROMISE:
      // Only where a preset leaves push enabled: browsers cancel pushes
      // they did not ask for, and nothing here reads them.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame->push_promise.promised_stream_id, NGHTTP2_CANCEL);
      return 0;
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) push(event(EventKind::Window, 0));
      return 0;
    case NGHTTP2_WINDOW_UPDATE:
      if (id == 0 || stream(id) != nullptr) push(event(EventKind::Window, id));
      return 0;
    default:
      return 0;
  }
}

int ClientSession::on_data_chunk(int32_t stream_id, const uint8_t* data, size_t len) {
  StreamState* s = stream(stream_id);
  if (s == nullptr) {
    // A stream nghttp2 holds and we do not (a pushed one): its bytes are
    // given back to the connection's window at once.
    nghttp2_session_consume_connection(session_, len);
    return 0;
  }
  if (events_ == nullptr) return 0;
  if (static_cast<int64_t>(len) > s->window) {
    s->window = -1;  // past its window: nghttp2 resets the stream
    return 0;
  }
  s->window -= static_cast<int64_t>(len);
  // One piece per stream and feed: the chunks of consecutive frames join.
  auto found = data_event_.find(stream_id);
  if (found != data_event_.end()) {
    (*events_)[found->second].data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  Event e = event(EventKind::Data, stream_id);
  // Room for all the stream can get from this input at once: a download's
  // piece grows without moving (untouched room costs no memory).
  e.data.reserve(
      std::max(len, std::min<size_t>(input_left_, static_cast<size_t>(std::max<int64_t>(s->window, 0)) + len)));
  e.data.assign(reinterpret_cast<const char*>(data), len);
  push(std::move(e));
  data_event_[stream_id] = events_->size() - 1;
  return 0;
}

int ClientSession::on_stream_close(int32_t stream_id, uint32_t code) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  StreamState& s = it->second;
  if (open_streams_ > 0) --open_streams_;
  if (code != NGHTTP2_NO_ERROR && !s.peer_reset && !s.local_reset) {
    // Closed by nghttp2 itself: a stream error in what the server sent, or
    // a refusal after GOAWAY (the GoAway event came first).
    Event e = event(EventKind::Failed, stream_id);
    e.code = code;
    if (s.too_large) {
      e.data = "the server sent more than " + std::to_string(max_header_list_) + " bytes of headers";
    } else if (code == NGHTTP2_REFUSED_STREAM) {
      e.data = "the server refused the stream";
    } else {
      e.data = "HTTP/2 protocol error: " + (last_error_.empty() ? std::string("stream error") : last_error_);
    }
    push(std::move(e));
  }
  streams_.erase(it);
  return 0;
}

int ClientSession::on_frame_send(const void* raw) {
  const auto* frame = static_cast<const nghttp2_frame*>(raw);
  if (frame->hd.type == NGHTTP2_GOAWAY && !terminating_) {
    // nghttp2 ends the connection on a connection error of the server's.
    fail("HTTP/2 protocol error: " + (last_error_.empty() ? std::string("connection error") : last_error_));
  }
  return 0;
}

int ClientSession::on_frame_not_send(const void* raw, int error) {
  const auto* frame = static_cast<const nghttp2_frame*>(raw);
  if (frame->hd.type == NGHTTP2_HEADERS) {
    // nghttp2 closes the stream next (REFUSED_STREAM): no server refused
    // it, and request() reports it.
    not_sent_stream_ = frame->hd.stream_id;
    not_sent_error_ = error;
    if (StreamState* s = stream(frame->hd.stream_id)) s->local_reset = true;
  }
  return 0;
}

long ClientSession::read_body(int32_t stream_id, uint8_t* buf, size_t len, uint32_t* data_flags) {
  StreamState* s = stream(stream_id);
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n = std::min(len, s->body.size() - s->body_at);
  if (n > 0) std::memcpy(buf, s->body.data() + s->body_at, n);
  s->body_at += n;
  if (s->body_at == s->body.size()) {
    s->body.clear();
    s->body_at = 0;
    if (s->body_end) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<long>(n);
    }
    if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<long>(n);
}

Result<int32_t> ClientSession::request(const std::vector<Field>& fields, const Priority& priority, bool has_body,
                                       uint32_t stream_window_update) {
  if (failed_ || terminating_) return CoreError::usage("the connection is closed");
  if (priority.weight < 1 || priority.weight > 256 || priority.depends_on < 0) {
    return CoreError::usage("a priority's weight is 1..256 and its dependency a stream id");
  }
  if (!valid_fields(fields)) return CoreError::usage("a header field cannot be sent over HTTP/2");
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const Field& f : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_priority_spec spec;
  nghttp2_priority_spec_init(&spec, priority.depends_on, priority.weight, priority.exclusive ? 1 : 0);
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_body;
  int32_t id = nghttp2_submit_request(session_, &spec, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  if (id < 0) return engine_error("request", id);
  streams_.try_emplace(id).first->second.window = initial_window_ + stream_window_update;
  ++open_streams_;
  // The HEADERS goes out before the stream's WINDOW_UPDATE, as browsers
  // send them (nghttp2 would send its queued WINDOW_UPDATE first).
  if (Status sent = flush(); !sent) return sent.take_error();
  if (not_sent_stream_ == id) {
    not_sent_stream_ = 0;
    return CoreError::usage("nghttp2 does not send this header block (" + nghttp2_text(not_sent_error_) + "; at most " +
                            std::to_string(kMaxRequestHeaderBlock) + " bytes)");
  }
  if (stream_window_update != 0 && stream(id) != nullptr) {
    if (int rv =
            nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, static_cast<int32_t>(stream_window_update));
        rv != 0) {
      return engine_error("WINDOW_UPDATE", rv);
    }
    if (Status sent = flush(); !sent) return sent.take_error();
  }
  return id;
}

Status ClientSession::send_data(int32_t stream_id, const uint8_t* data, size_t len) {
  StreamState* s = stream(stream_id);
  if (s == nullptr || s->body_end) return CoreError::usage("the stream takes no more body");
  s->body.append(reinterpret_cast<const char*>(data), len);
  if (s->deferred) {
    s->deferred = false;
    nghttp2_session_resume_data(session_, stream_id);
  }
  return flush();
}

Status ClientSession::end_request(int32_t stream_id) {
  StreamState* s = stream(stream_id);
  if (s == nullptr || s->body_end) return Ok{};
  s->body_end = true;
  if (s->deferred) {
    s->deferred = false;
    nghttp2_session_resume_data(session_, stream_id);
  }
  return flush();
}

size_t ClientSession::send_window(int32_t stream_id) const {
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || failed_) return 0;
  int32_t stream_window = nghttp2_session_get_stream_remote_window_size(session_, stream_id);
  int32_t connection_window = nghttp2_session_get_remote_window_size(session_);
  uint32_t frame = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_FRAME_SIZE);
  int64_t window = std::min<int64_t>({stream_window, connection_window, frame});
  window -= static_cast<int64_t>(it->second.body.size() - it->second.body_at);
  return window > 0 ? static_cast<size_t>(window) : 0;
}

Status ClientSession::window_update(int32_t stream_id, uint32_t increment) {
  if (failed_ || terminating_ || increment == 0) return Ok{};
  StreamState* s = stream_id != 0 ? stream(stream_id) : nullptr;
  if (stream_id != 0 && s == nullptr) return Ok{};
  if (increment > static_cast<uint32_t>(kMaxStreamId)) return CoreError::usage("a window increment is below 2^31");
  if (s != nullptr && s->window >= 0) s->window += increment;
  if (int rv = nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream_id, static_cast<int32_t>(increment));
      rv != 0) {
    return engine_error("WINDOW_UPDATE", rv);
  }
  return flush();
}

Status ClientSession::reset(int32_t stream_id, uint32_t code) {
  StreamState* s = stream(stream_id);
  if (s == nullptr || failed_ || terminating_) return Ok{};
  s->local_reset = true;
  if (int rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code); rv != 0) {
    return engine_error("RST_STREAM", rv);
  }
  return flush();
}

Status ClientSession::terminate(uint32_t code) {
  if (failed_ || terminating_) return Ok{};
  terminating_ = true;
  if (int rv = nghttp2_session_terminate_session(session_, code); rv != 0) return engine_error("GOAWAY", rv);
  return flush();
}

bool ClientSession::can_open() const {
  if (failed_ || terminating_) return false;
  if (nghttp2_session_get_next_stream_id(session_) > static_cast<uint32_t>(kMaxStreamId)) return false;
  return open_streams_ < nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

}  // namespace velk::h2
