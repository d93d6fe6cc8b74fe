#include "support/shared_file.h"
#include "support/file_read.h"
#include "temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// A source that hands out the text in pieces of at most `chunk` bytes, then fails when asked to.
BoundedLineReader::Source chunked(std::string text, std::size_t chunk, bool fail_at_end = false) {
  return [text = std::move(text), chunk, fail_at_end, at = std::size_t{0}](
             char* buffer, std::size_t size) mutable -> std::expected<std::size_t, std::error_code> {
    if (at == text.size() && fail_at_end) return std::unexpected(std::make_error_code(std::errc::io_error));
    std::size_t n = std::min({size, chunk, text.size() - at});
    text.copy(buffer, n, at);
    at += n;
    return n;
  };
}

struct ReadOutcome {
  std::vector<std::string> lines;
  BoundedLineReader::Status last;
};

ReadOutcome read_all(BoundedLineReader& reader) {
  ReadOutcome out;
  for (;;) {
    out.last = reader.next();
    if (out.last != BoundedLineReader::Status::Line) return out;
    out.lines.emplace_back(reader.line());
  }
}

TEST(BoundedLineReader, SplitsLinesWhateverTheChunks) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"x\r", {"x\r"}},  // a last line without "\n" keeps its "\r"
      {"\r\r\n", {"\r"}},
      {"one line longer than the buffer\nand another one",
       {"one line longer than the buffer", "and another one"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 2, 3, 7, 1000}) {
      for (std::size_t buffer : {1, 4, 8192}) {
        BoundedLineReader reader(chunked(c.text, chunk), 1 << 20, buffer);
        auto got = read_all(reader);
        EXPECT_EQ(got.lines, c.lines) << c.text << " chunk " << chunk << " buffer " << buffer;
        EXPECT_EQ(got.last, BoundedLineReader::Status::End);
        EXPECT_EQ(reader.next(), BoundedLineReader::Status::End);  // and stays there
      }
    }
  }
}

TEST(BoundedLineReader, TellsALastLineThatCameWithoutItsLineFeed) {
  for (std::size_t chunk : {1, 1000}) {
    BoundedLineReader reader(chunked("a\r\n\nb", chunk), 1 << 20, 4);
    std::vector<std::pair<std::string, bool>> got;
    while (reader.next() == BoundedLineReader::Status::Line)
      got.emplace_back(reader.line(), reader.line_terminated());
    const std::vector<std::pair<std::string, bool>> expected = {{"a", true}, {"", true}, {"b", false}};
    EXPECT_EQ(got, expected) << "chunk " << chunk;
  }
}

TEST(BoundedLineReader, ALineLongerThanTheBoundEndsTheReading) {
  for (std::size_t buffer : {3, 16, 8192}) {
    // Exactly at the bound is a line; one byte past it is not, with or without a line break.
    BoundedLineReader at_bound(chunked("12345\n123456\nnever", 4), 5, buffer);
    auto got = read_all(at_bound);
    EXPECT_EQ(got.lines, std::vector<std::string>{"12345"});
    EXPECT_EQ(got.last, BoundedLineReader::Status::TooLong);
    EXPECT_EQ(at_bound.next(), BoundedLineReader::Status::TooLong);

    BoundedLineReader no_break(chunked(std::string(100, '\0'), 7), 50, buffer);
    EXPECT_EQ(read_all(no_break).last, BoundedLineReader::Status::TooLong);
  }
}

TEST(BoundedLineReader, AReadErrorEndsTheReadingWithTheError) {
  BoundedLineReader reader(chunked("a\npartial", 3, /*fail_at_end=*/true), 100, 8);
  auto got = read_all(reader);
  EXPECT_EQ(got.lines, std::vector<std::string>{"a"});  // the partial line is not given
  EXPECT_EQ(got.last, BoundedLineReader::Status::Error);
  EXPECT_EQ(reader.error(), std::errc::io_error);
}

// Only a line of ASCII may be called ASCII: the tail skips its UTF-8 check on that word.
TEST(BoundedLineReader, NeverCallsALineWithOtherBytesAscii) {
  for (std::size_t buffer : {1, 3, 8, 100}) {
    BoundedLineReader reader(chunked("plain\ncaf\xC3\xA9 au lait\nplain again\n\xFF", 5), 100, buffer);
    while (reader.next() == BoundedLineReader::Status::Line) {
      bool ascii = std::all_of(reader.line().begin(), reader.line().end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii) {
        EXPECT_FALSE(reader.line_is_ascii()) << reader.line() << " buffer " << buffer;
      }
    }
  }
  BoundedLineReader ascii(chunked("plain\nline\n", 100), 100, 100);
  ASSERT_EQ(ascii.next(), BoundedLineReader::Status::Line);
  EXPECT_TRUE(ascii.line_is_ascii());
}

class SharedFileTest : public ::testing::Test {
 protected:
  testing_support::TempFolder folder_{"shared-file"};
  const fs::path dir_ = folder_.path();
};

TEST_F(SharedFileTest, ReadsRegularFilesAndRefusesFolders) {
  std::ofstream(dir_ / "f", std::ios::binary) << "0123456789";
  EXPECT_EQ(read_file(dir_ / "f").value(), "0123456789");
  EXPECT_EQ(read_file(dir_ / "f", 4).value(), "0123");
  EXPECT_FALSE(read_file(dir_ / "missing"));
  EXPECT_FALSE(SharedReadFile::open(dir_));
}

TEST_F(SharedFileTest, CreateNewFileRefusesAnExistingName) {
  ASSERT_TRUE(create_new_file(dir_ / "n"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "n"));
  auto again = create_new_file(dir_ / "n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
}

#ifndef _WIN32
// A FIFO with nobody at the other end would block a plain open for ever.
TEST_F(SharedFileTest, NeverOpensAFifo) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = SharedReadFile::open(fifo);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), FileError::NotRegularFile);
  EXPECT_EQ(check_writable_regular_file(fifo).error(), FileError::NotRegularFile);
  EXPECT_EQ(SharedReadFile::open("/dev/null").error(), FileError::NotRegularFile);
  fs::create_symlink(fifo, dir_ / "link");
  EXPECT_EQ(SharedReadFile::open(dir_ / "link").error(), FileError::NotRegularFile);
}

// procfs reports a size of 0 for files that have content.
TEST_F(SharedFileTest, ReadsUntilTheEndOfTheDataNotTheReportedSize) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
  ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
  auto text = read_file("/proc/self/status");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Name:"), std::string::npos);
}
#endif

// A whole file is read into one buffer of its size: no slack and no growth for a probe at the end.
// The largest is past the size from which the buffer is advised onto huge pages.
TEST_F(SharedFileTest, ReadsAWholeFileIntoOneBufferOfItsSize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{128} << 10, (std::size_t{3} << 20) + 5,
                           (std::size_t{5} << 20) + 3}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::ofstream(dir_ / "whole", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    auto read = read_regular_file(dir_ / "whole", std::uint64_t{256} << 20);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, bytes);
    EXPECT_EQ(read->capacity(), size);
    EXPECT_EQ(read_regular_file(dir_ / "whole", size).value(), bytes);  // exactly at the limit
    if (size > 0) {
      EXPECT_EQ(read_regular_file(dir_ / "whole", size - 1).error(),
                fmt::format("file is larger than {} bytes", size - 1));
    }
  }
  EXPECT_FALSE(read_regular_file(dir_ / "missing", 10));
  auto folder = read_regular_file(dir_, 10);
  ASSERT_FALSE(folder);
#ifndef _WIN32
  // Windows refuses to open a folder as a file in its own words (error 5).
  EXPECT_EQ(folder.error(), "not a regular file");
#endif
}

// Room for more keeps what the buffer holds, and a buffer is never made smaller, large or small.
TEST(ReserveBuffer, KeepsTheContentAndNeverShrinks) {
  for (std::size_t size : {std::size_t{100}, std::size_t{6} << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> buffer = {1, 2, 3};
    reserve_buffer(buffer, size);
    EXPECT_EQ(buffer.capacity(), size);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3}));
    reserve_buffer(buffer, 10);
    EXPECT_EQ(buffer.capacity(), size);
  }
}

#ifndef _WIN32
// procfs reports a size of 0: the content past the reported size is read, and the limit holds.
TEST_F(SharedFileTest, ReadsAWholeFilePastItsReportedSizeUpToTheLimit) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
  auto whole = read_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_NE(std::string(whole->begin(), whole->end()).find("Name:"), std::string::npos);
  EXPECT_EQ(read_regular_file("/proc/self/status", 16).error(), "file is larger than 16 bytes");
}
#endif

TEST_F(SharedFileTest, CheckWritable) {
  std::ofstream(dir_ / "w") << "keep";
  EXPECT_TRUE(check_writable_regular_file(dir_ / "w"));
  EXPECT_FALSE(check_writable_regular_file(dir_ / "missing"));
  EXPECT_FALSE(check_writable_regular_file(dir_));
  EXPECT_EQ(read_file(dir_ / "w").value(), "keep");  // the check changes nothing
}

}  // namespace
}  // namespace quarvel
