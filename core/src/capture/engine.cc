/*
 * Feeds each chunk to the reader, decodes every frame it yields into a segment for the flow table,
 * then turns each completed hello into a row or counts it as malformed.
 */
#include "capture/engine.h"

#include "capture/packet.h"

namespace velk::capture {

bool CaptureEngine::feed(const uint8_t* data, size_t len, std::vector<HelloRow>& rows) {
  const bool ok = reader_.feed(data, len, [this](const Frame& frame) {
    Segment segment;
    if (decode_segment(frame.link_type, frame.data, frame.len, segment)) flows_.add(segment, frame.time, found_);
  });
  // Runs even when the reader failed, so hellos completed before the damage still become rows.
  for (const FoundHello& found : found_) {
    auto row = describer_.describe(found);
    if (row) {
      rows.push_back(std::move(row.value()));
      hellos_++;
    } else {
      malformed_++;  // a flight that frames a ClientHello whose fields do not parse
    }
  }
  found_.clear();
  return ok;
}

bool CaptureEngine::finish() { return reader_.finish(); }

}  // namespace velk::capture
