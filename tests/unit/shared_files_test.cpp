/*
 * Tests the shared file helpers: SHA-256 digests computed whole and in pieces, atomic writes
 * through write_file_atomic and AtomicFileWriter, and the conversion between UTF-8 text and host
 * paths. The atomic-write tests share a fixture that gives each test a fresh temporary folder and
 * counts its direct entries. A temporary file left beside a target therefore shows up as an extra
 * entry.
 */
#include "support/atomic_file.h"
#include "support/sha256.h"
#include "support/utf8.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the bytes come back unchanged; a file that cannot be opened yields an
// empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // Counts only the folder's direct entries, which is enough to see a leftover temporary file
  // beside the target.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  testing_support::TempFolder folder_{"shared-files"};
  const fs::path dir_ = folder_.path();
};

TEST(Sha256Test, KnownDigestsWholeAndStreamed) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input;
    Sha256 streamed;
    // Feeding one byte per update makes the streamed digest cross every internal boundary, and it
    // must still equal the whole-string digest.
    for (char ch : c.input) streamed.update(std::string_view(&ch, 1));
    EXPECT_EQ(streamed.finish_hex(), c.digest) << c.input;
  }
  // A million 'a's across uneven pieces.
  Sha256 big;
  // 1,000,000 bytes in 7919-byte pieces is 126 full pieces (997,794 bytes) and a last piece of
  // 2,206. Since 7919 is not a multiple of SHA-256's 64-byte block, the pieces keep starting
  // mid-block.
  std::string piece(7919, 'a');
  std::size_t left = 1'000'000;
  while (left > 0) {
    std::size_t n = std::min(left, piece.size());
    big.update(std::string_view(piece).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(big.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(AtomicFileTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const fs::path target = dir_ / "catalog.bin";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old contents")));
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new")));
  EXPECT_EQ(read_all(target), "new");
  // One entry means the second write replaced the file and left no temporary file.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, AbandonedOrFailedSaveKeepsTheOldFile) {
  const fs::path target = dir_ / "keep.txt";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("precious")));
  {
    auto writer = AtomicFileWriter::create(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(std::string_view("half of a new ver")));
    EXPECT_TRUE(fs::exists(writer->temp_path()));
  }  // dropped without commit
  // Dropping the writer without commit must keep the old contents and delete its temporary file,
  // hence one entry.
  EXPECT_EQ(read_all(target), "precious");
  EXPECT_EQ(entries(), 1u);

  // The rename cannot replace a folder: the commit fails, the temporary file goes.
  const fs::path folder = dir_ / "a-folder";
  fs::create_directories(folder / "inside");
  auto writer = AtomicFileWriter::create(folder);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(std::string_view("x")));
  EXPECT_FALSE(writer->commit());
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  // The two entries are keep.txt and a-folder: the failed commit removed its temporary file and
  // left the folder and its contents alone.
  EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFileTest, MissingFolderIsAnError) {
  // The parent folder is not created, so a missing one fails the write.
  EXPECT_FALSE(write_file_atomic(dir_ / "no-such-folder" / "f", std::string_view("x")));
}

#ifndef _WIN32
TEST_F(AtomicFileTest, OwnerOnlyFilesAreNotReadableByOthers) {
  const fs::path target = dir_ / "key";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("secret"), FileAccess::OwnerOnly));
  // Only the group and other bits are checked; the owner's bits may be anything.
  EXPECT_EQ(fs::status(target).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}
#endif

TEST(HostPathTest, RefusesNulAndKeepsEverythingElse) {
  // The three-byte view keeps the embedded NUL, which a C string would cut short.
  EXPECT_EQ(host_path(std::string_view("a\0b", 3)).error(), "path contains a NUL character");
  auto ok = host_path("folder/caf\xC3\xA9.uf2");
  ASSERT_TRUE(ok);
  // The non-ASCII bytes must survive the trip from UTF-8 to the host path and back unchanged.
  EXPECT_EQ(path_utf8(*ok), "folder/caf\xC3\xA9.uf2");
}

}  // namespace
}  // namespace quarvel
