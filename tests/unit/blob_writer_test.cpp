/*
 * Checks the blob writer, which takes the pieces of a download, writes them to a file and hashes
 * them with SHA-256, returning the hex digest on commit. The tests feed a fixed pseudo-random
 * buffer in pieces of several sizes and then compare both the file and the digest with the whole
 * buffer. Create starts a file; Append continues an existing one from the hash state of what it
 * already holds. Close, discard and destruction end a writer without a digest. Open starts the
 * writer's threads, and a refused thread start must fail the open and leave the file as it was.
 */
#include "net/blob_writer.h"

#include "refused_threads.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace quarvel::net {
namespace {

namespace fs = std::filesystem;

class BlobWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed makes any failure replay with the same bytes.
    std::mt19937 rng(7);
    // Several blocks and a ragged end, so pieces straddle block boundaries and the ring wraps.
    data_.resize(BlobWriter::kBlockBytes * (BlobWriter::kBlockCount + 3) + 12345);
    for (auto& c : data_) c = static_cast<char>(rng());
  }
  static void feed(BlobWriter& writer, std::string_view bytes, std::size_t piece) {
    // The last piece is shorter when `piece` does not divide the size, because `substr` clamps it.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto part = bytes.substr(at, piece);
      // An ASSERT here leaves only `feed`; the calling test goes on and then fails on its later
      // comparison.
      ASSERT_TRUE(writer.write(std::as_bytes(std::span(part.data(), part.size()))));
    }
  }

  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing_support::TempFolder folder_{"blob-writer"};
  const fs::path dir_ = folder_.path();
  std::string data_;
};

TEST_F(BlobWriterTest, WritesAndHashesEveryByteInOrder) {
  // Pieces of one and three mebibytes and an odd 7777 bytes, so piece edges fall at different
  // places relative to the blocks.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7777}, std::size_t{3} << 20}) {
    fs::path path = dir_ / "blob.part";
    auto writer = BlobWriter::open(path, BlobWriter::Mode::Create, Sha256{});
    ASSERT_TRUE(writer) << writer.error();
    feed(*writer, data_, piece);
    auto digest = writer->commit();
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_hex(data_)) << piece;
    EXPECT_EQ(read(path), data_);
  }
}

TEST_F(BlobWriterTest, AppendContinuesTheFileAndItsHash) {
  fs::path path = dir_ / "blob.part";
  std::string_view head = std::string_view(data_).substr(0, 5000);
  std::ofstream(path, std::ios::binary) << head;
  Sha256 hash;
  // `hash_file` feeds the 5000 existing bytes into `hash` and returns how many it read; handing
  // that state to the writer makes the final digest cover the whole file, not only the appended
  // part.
  ASSERT_EQ(hash_file(path, hash), head.size());
  auto writer = BlobWriter::open(path, BlobWriter::Mode::Append, std::move(hash));
  ASSERT_TRUE(writer) << writer.error();
  feed(*writer, std::string_view(data_).substr(head.size()), 65536);
  EXPECT_EQ(writer->commit(), sha256_hex(data_));
  EXPECT_EQ(read(path), data_);

  // Append needs an existing file: on a missing one it fails and creates nothing.
  EXPECT_FALSE(BlobWriter::open(dir_ / "vanished.part", BlobWriter::Mode::Append, Sha256{}));
  EXPECT_FALSE(fs::exists(dir_ / "vanished.part"));
}

TEST_F(BlobWriterTest, CloseKeepsWhatWasHandedOverAndDiscardNeedNotWriteIt) {
  fs::path kept = dir_ / "kept.part";
  {
    auto writer = BlobWriter::open(kept, BlobWriter::Mode::Create, Sha256{});
    ASSERT_TRUE(writer);
    feed(*writer, std::string_view(data_).substr(0, 3'000'000), 16384);
    writer->close();
  }
  // close() without commit still leaves all 3,000,000 bytes on disk.
  EXPECT_EQ(read(kept), data_.substr(0, 3'000'000));
  {
    // Destroyed without commit: the same as close().
    auto writer = BlobWriter::open(kept, BlobWriter::Mode::Create, Sha256{});
    ASSERT_TRUE(writer);
    feed(*writer, std::string_view(data_).substr(0, 100), 100);
  }
  // Only 100 bytes remain, so Create replaced the earlier 3,000,000-byte content instead of
  // writing over its start.
  EXPECT_EQ(read(kept), data_.substr(0, 100));

  auto writer = BlobWriter::open(dir_ / "dropped.part", BlobWriter::Mode::Create, Sha256{});
  ASSERT_TRUE(writer);
  feed(*writer, data_, 16384);
  // discard may drop data not yet written; the test checks only that the file is no longer held
  // open.
  writer->discard();
  // Closed: the caller can delete it (Windows refuses to delete an open file).
  EXPECT_TRUE(fs::remove(dir_ / "dropped.part"));
}

TEST_F(BlobWriterTest, ThreadsThatCannotStartFailTheOpenAndLeaveTheFileAsItWas) {
  fs::path fresh = dir_ / "fresh.part";
  fs::path resumed = dir_ / "resumed.part";
  std::ofstream(resumed, std::ios::binary) << "kept";
  // The hasher's start refused, then the writer's after the hasher started.
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    for (auto [path, mode] :
         {std::pair{fresh, BlobWriter::Mode::Create}, {resumed, BlobWriter::Mode::Append}}) {
      // Thread starts are refused only while `refusal` lives, which is why the reopen at the end
      // runs normally.
      testing_support::RefusedThreadStarts refusal(allowed, 1);
      auto writer = BlobWriter::open(path, mode, Sha256{});
      ASSERT_FALSE(writer);
      // The open reports the refused start's text as its own error.
      EXPECT_EQ(writer.error(), testing_support::refused_thread_text());
    }
    EXPECT_FALSE(fs::exists(fresh));  // created by the open, so removed again
    // A failed Append open leaves the existing bytes untouched.
    EXPECT_EQ(read(resumed), "kept");
  }
  // Nothing is held: the file opens again and takes writes.
  auto writer = BlobWriter::open(resumed, BlobWriter::Mode::Append, Sha256{});
  ASSERT_TRUE(writer) << writer.error();
  feed(*writer, "!", 1);
  ASSERT_TRUE(writer->commit());
  // The appended byte follows the original content, so nothing from the failed opens was written.
  EXPECT_EQ(read(resumed), "kept!");
}

}  // namespace
}  // namespace quarvel::net
