#include "memory_bio.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(MemoryBio, ReadsWithAndWithoutLimit) {
  auto bio = std::move(MemoryBio::create()).value();
  EXPECT_TRUE(bio->read(std::nullopt).value().empty());
  EXPECT_TRUE(bio->read(4).value().empty());
  EXPECT_EQ(bio->write("0123456789").value(), 10u);
  EXPECT_TRUE(bio->read(0).value().empty());
  EXPECT_EQ(bio->pending(), 10u);
  EXPECT_EQ(text(bio->read(4).value()), "0123");
  EXPECT_EQ(bio->pending(), 6u);
  EXPECT_EQ(text(bio->read(-5).value()), "456789");
  EXPECT_EQ(bio->write("ab").value(), 2u);
  EXPECT_EQ(text(bio->read(-1).value()), "ab");
  EXPECT_EQ(bio->write("").value(), 0u);
}

TEST(MemoryBio, EndOfFile) {
  auto bio = std::move(MemoryBio::create()).value();
  ASSERT_TRUE(bio->write("abc").ok());
  bio->write_eof();
  bio->write_eof();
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
