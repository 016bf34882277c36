/*
 * Checks MemoryBio's buffering rules through read, write, pending, write_eof and eof. A read of
 * nullopt or a negative size drains everything, a size of 0 returns nothing, and pending counts
 * unread bytes. eof turns true only after write_eof and once the buffer is drained, and any later
 * write, even an empty one, is a usage error. The raw BIO handle signals retry when it is empty
 * and no EOF has been written.
 */
#include "memory_bio.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

std::string text(const Buffer& v) { return std::string(v.begin(), v.end()); }

TEST(MemoryBio, ReadsWithAndWithoutLimit) {
  auto bio = std::move(MemoryBio::create()).value();
  EXPECT_TRUE(bio->read(std::nullopt).value().empty());
  EXPECT_TRUE(bio->read(4).value().empty());
  EXPECT_EQ(bio->write("0123456789").value(), 10u);
  EXPECT_TRUE(bio->read(0).value().empty());
  EXPECT_EQ(bio->pending(), 10u);
  EXPECT_EQ(text(bio->read(4).value()), "0123");
  EXPECT_EQ(bio->pending(), 6u);
  // A negative limit behaves like no limit and returns all six remaining bytes.
  EXPECT_EQ(text(bio->read(-5).value()), "456789");
  EXPECT_EQ(bio->write("ab").value(), 2u);
  EXPECT_EQ(text(bio->read(-1).value()), "ab");
  EXPECT_EQ(bio->write("").value(), 0u);
}

TEST(MemoryBio, EndOfFile) {
  auto bio = std::move(MemoryBio::create()).value();
  ASSERT_TRUE(bio->write("abc").ok());
  // A second write_eof is tolerated.
  bio->write_eof();
  bio->write_eof();
  // EOF stays false while the three bytes are unread.
  EXPECT_FALSE(bio->eof());
  EXPECT_EQ(bio->pending(), 3u);
  EXPECT_EQ(text(bio->read(std::nullopt).value()), "abc");
  EXPECT_TRUE(bio->eof());
  for (const char* data : {"x", ""}) {
    auto w = bio->write(data);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().display(), "usage error: cannot write to a MemoryBIO after write_eof() was called");
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(MemoryBio, LargeBuffersDrainInOrderPieceByPiece) {
  auto bio = std::move(MemoryBio::create()).value();
  std::string data(1 << 20, '\0');
  // Each byte depends on its position, so lost, repeated or reordered chunks change the output.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_EQ(bio->write(data).value(), data.size());
  ASSERT_EQ(bio->write("tail").value(), 4u);
  std::string out;
  while (bio->pending() > 0) {
    // 1 MiB plus "tail" drains in 16384-byte pieces, with an empty write between reads that must
    // not disturb the order.
    auto piece = bio->read(16384).value();
    out.append(piece.begin(), piece.end());
    ASSERT_TRUE(bio->write("").ok());
  }
  EXPECT_EQ(out, data + "tail");
  // Empty again: a retry, not an end of stream.
  char byte;
  // Reading an empty BIO without write_eof returns -1 and sets the retry flag, so callers wait for
  // more data instead of seeing end of stream.
  EXPECT_EQ(BIO_read(bio->handle(), &byte, 1), -1);
  EXPECT_TRUE(BIO_should_retry(bio->handle()));
}

}  // namespace
}  // namespace velk
