/*
 * Exercises the blob cache's two sweeps over one folder: pruning, which deletes the oldest
 * finished blobs until the rest fit a byte limit, and clearing, which deletes every blob, partial
 * downloads included. The fixture gives each test a fresh temporary folder with a `blobs`
 * subfolder, and `put` backdates each file by a chosen age so the oldest-first order is fixed by
 * the test, not by write timing. Both sweeps return the bytes they freed, and both leave
 * subfolders, links and special files alone.
 */
#include "net/blob_cache.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quarvel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BlobCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }

  // A file of `size` bytes whose last write lies `age` in the past.
  fs::path put(const std::string& name, std::size_t size, std::chrono::seconds age) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    // Backdating from `now` keeps the files whole seconds apart, so the order by write time comes
    // from `age` alone.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    // Directory iteration order is unspecified, so sorting makes the listing comparable with the
    // expected vectors.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before `root_` and `dir_`: members initialise in declaration order, and
  // both of those read `folder_`.
  testing_support::TempFolder folder_{"blob-cache"};
  const fs::path root_ = folder_.path();
  const fs::path dir_ = root_ / "blobs";
};

TEST_F(BlobCacheTest, MissingFolderIsEmpty) {
  // A folder that does not exist counts as empty for both sweeps, not as an error (compare a file
  // in its place, below).
  EXPECT_EQ(prune_blob_cache(root_ / "nothing", 0), 0u);
  EXPECT_EQ(clear_blob_cache(root_ / "nothing"), 0u);
}

TEST_F(BlobCacheTest, PruneDeletesOldestFirstUntilTheRestFits) {
  struct Case {
    std::uint64_t max_bytes;
    std::uint64_t freed;
    std::vector<std::string> left;
  } cases[] = {
      // Excess 25: the 10-byte blob (excess 15), then the 20-byte one (excess 0).
      {35, 30, {"c", "d.part"}},
      {60, 0, {"a", "b", "c", "d.part"}},
      {59, 10, {"b", "c", "d.part"}},
      {0, 60, {"d.part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    put("a", 10, 300s);
    put("b", 20, 200s);
    put("c", 30, 100s);
    put("d.part", 1000, 400s);  // oldest and largest, but a download in progress
    // The finished blobs total 60 bytes and the `.part` file never counts, so a limit of 60
    // deletes nothing, 59 deletes only the oldest (10 bytes), and 0 deletes all three.
    EXPECT_EQ(prune_blob_cache(dir_, c.max_bytes), c.freed);
    EXPECT_EQ(names(), c.left);
    // Each case starts from a fresh folder, because the previous prune deleted some of the files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(BlobCacheTest, PruneKeepsListingOrderForEqualTimes) {
  auto when = fs::file_time_type::clock::now() - 100s;
  for (const char* name : {"p", "q", "r"}) {
    put(name, 10, 0s);
    // One shared time stamp for all three: `put` alone would give each file its own `now`, leaving
    // them slightly apart.
    fs::last_write_time(dir_ / name, when);
  }
  std::vector<std::string> listed;
  // The order iteration gives here is taken as the order prune sees, so it decides which file
  // counts as oldest among equals.
  for (const auto& entry : fs::directory_iterator(dir_)) listed.push_back(entry.path().filename().string());
  // 30 bytes against a limit of 20 frees exactly one 10-byte file, and it must be the first one
  // listed: ties keep listing order.
  EXPECT_EQ(prune_blob_cache(dir_, 20), 10u);
  EXPECT_FALSE(fs::exists(dir_ / listed[0]));
  EXPECT_TRUE(fs::exists(dir_ / listed[1]));
  EXPECT_TRUE(fs::exists(dir_ / listed[2]));
}

TEST_F(BlobCacheTest, PartSuffixIsCaseSensitive) {
  put("x.PART", 10, 100s);
  put("y.part", 10, 100s);
  // Only the exact lowercase `.part` suffix marks a download in progress; `x.PART` is an ordinary
  // blob and is freed.
  EXPECT_EQ(prune_blob_cache(dir_, 0), 10u);
  EXPECT_EQ(names(), std::vector<std::string>{"y.part"});
}

TEST_F(BlobCacheTest, ClearRemovesPartialsAndCountsTheirBytes) {
  put("a", 10, 10s);
  put("a.part", 7, 10s);
  EXPECT_EQ(clear_blob_cache(dir_), 17u);
  EXPECT_TRUE(names().empty());
}

TEST_F(BlobCacheTest, FoldersLinksAndSpecialFilesAreNeitherCountedNorDeleted) {
  put("blob", 10, 10s);
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "inner", std::ios::binary) << std::string(50, 'y');
  fs::path outside = root_ / "outside";
  std::ofstream(outside, std::ios::binary) << std::string(40, 'z');
  std::vector<std::string> expected_left = {"sub"};
  std::error_code ec;
  // Creating a symlink can fail, for example on Windows without the needed privilege; the test
  // then expects no `link` entry.
  fs::create_symlink(outside, dir_ / "link", ec);
  if (!ec) expected_left.insert(expected_left.begin(), "link");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  expected_left.insert(expected_left.begin(), "fifo");
#endif

  // The 50 bytes inside `sub` and the 40 behind the link are not counted: only `blob` is freed.
  EXPECT_EQ(prune_blob_cache(dir_, 0), 10u);
  // `blob` is put back so that clearing has something to free.
  put("blob", 10, 10s);
  EXPECT_EQ(clear_blob_cache(dir_), 10u);
  EXPECT_EQ(names(), expected_left);
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "inner"));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(BlobCacheTest, AFileInPlaceOfTheFolderIsAnError) {
  fs::path not_a_folder = root_ / "file";
  std::ofstream(not_a_folder) << "x";
  auto pruned = prune_blob_cache(not_a_folder, 0);
  ASSERT_FALSE(pruned.has_value());
  // A path that exists but is not a folder is an error whose text carries the OS error, and the
  // file itself is left in place.
  EXPECT_NE(pruned.error().find("os error"), std::string::npos) << pruned.error();
  EXPECT_FALSE(clear_blob_cache(not_a_folder).has_value());
  EXPECT_TRUE(fs::exists(not_a_folder));
}

}  // namespace
}  // namespace quarvel::net
