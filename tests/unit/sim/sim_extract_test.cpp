// Archive extraction onto a simulated card's volume (the folder volumes/F of the machine).
#include "../refused_threads.h"
#include "../temp_folder.h"
#include "../zip_fixture.h"
#include "platform/content/extract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::platform {
namespace {

using nlohmann::json;
using testing_support::make_zip;
using testing_support::ZipEntry;
namespace fs = std::filesystem;

// Sets up a simulated machine with one SD card whose single partition is lettered F. The
// extraction writes into folder_/volumes/F, and a test may rewrite the description mid-test
// through card().
class SimExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUARVEL_SIM_MACHINE", folder_.c_str(), 1);
    // Each test starts with a volume that has no switches; tests needing a quota, a read-only
    // volume or flush failures call card() again.
    card(json::object());
  }
  void TearDown() override {
    ::unsetenv("QUARVEL_SIM_MACHINE");
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);  // so it can be removed
  }
  // A card whose one partition is lettered F; `volume` holds its switches.
  void card(json volume) {
    // The volume is described as FAT32 whatever switches are passed.
    volume["fs"] = "FAT32";
    // The partition starts at 1 MiB and spans 64 MiB.
    json part = {{"letter", "F"}, {"offset", 1048576}, {"size", 67108864}, {"volume", volume}};
    json disk = {{"number", 1}, {"bus", "SD"}, {"partitions", json::array({part})}};
    std::ofstream(folder_ / "machine.json") << json{{"disks", json::array({disk})}}.dump();
  }
  // Each call overwrites the same pack.zip, so only the latest archive is extracted.
  std::string archive(const std::string& bytes) {
    auto path = folder_ / "pack.zip";
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  fs::path volume() const { return folder_ / "volumes" / "F"; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  struct Run {
    std::expected<void, ExtractError> result;
    std::vector<ExtractUpdate> updates;
  };
  // The extraction runs to its end on this thread before any update is read, so every send must
  // succeed with no reader waiting. The loop then collects the updates in order.
  Run extract(const std::string& source, const CancelToken& cancel = {}) {
    auto [tx, rx] = unbounded_channel<ExtractUpdate>();
    Run run{extract_zip_with_progress(source, "F:\\", std::move(tx), cancel), {}};
    while (auto update = rx.recv()) run.updates.push_back(std::move(*update));
    return run;
  }

  testing_support::TempFolder machine_{"extract"};
  const fs::path folder_ = machine_.path();
};

// An entry whose Unix mode marks it as a link, with the target path stored as its data.
ZipEntry link(std::string name, std::string target) {
  ZipEntry e(std::move(name), std::move(target));
  e.unix_mode = 0120777;
  return e;
}
// Stores a checksum that need not match the data, to make a damaged entry.
ZipEntry with_crc(ZipEntry e, std::uint32_t crc) {
  e.crc = crc;
  return e;
}
// Declares an uncompressed size that differs from the data actually stored.
ZipEntry declaring(ZipEntry e, std::uint32_t size) {
  e.declared_size = size;
  return e;
}
// Sets the encryption flag among the general purpose flags.
ZipEntry encrypted(ZipEntry e) {
  e.flags = 1;
  return e;
}

ExtractUpdate message(std::string text) {
  return ExtractMessage{std::move(text)};
}
ExtractUpdate progress(std::uint64_t done, std::uint64_t total) {
  return ExtractProgress{done, total};
}

TEST_F(SimExtract, SummaryThenOneProgressPerFileAndTheFilesOnTheVolume) {
  auto source =
      archive(make_zip({{"d/", ""}, {"d/a.bin", std::string(10, 'a')}, {"b.bin", std::string(20, 'b')}}));
  auto run = extract(source);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
  // Progress is cumulative and follows only the two files: 10 after d/a.bin and 30 after b.bin.
  // The folder entry sends none.
  std::vector<ExtractUpdate> expected = {
      message("extracting " + source + " (3 files, 30 bytes uncompressed)"), progress(10, 30),
      progress(30, 30)};
  EXPECT_EQ(run.updates, expected);
  EXPECT_EQ(read(volume() / "d" / "a.bin"), std::string(10, 'a'));
  EXPECT_EQ(read(volume() / "b.bin"), std::string(20, 'b'));
}

TEST_F(SimExtract, OnlyFoldersAndEmptyFiles) {
  auto run = extract(archive(make_zip({{"x/", ""}, {"x/y/", ""}})));
  ASSERT_TRUE(run.result.has_value());
  // Folder entries send no progress, so only the summary message arrives.
  EXPECT_EQ(run.updates.size(), 1u);
  EXPECT_TRUE(fs::is_directory(volume() / "x" / "y"));

  run = extract(archive(make_zip({{"e1", ""}, {"e2", ""}})));
  ASSERT_TRUE(run.result.has_value());
  std::vector<ExtractUpdate> tail(run.updates.begin() + 1, run.updates.end());
  // Empty files still send one progress each, at 0 of 0.
  EXPECT_EQ(tail, (std::vector<ExtractUpdate>{progress(0, 0), progress(0, 0)}));
}

TEST_F(SimExtract, ExistingFilesAreOverwrittenAndOthersLeftAlone) {
  fs::create_directories(volume());
  std::ofstream(volume() / "a.txt") << "old content that is longer";
  std::ofstream(volume() / "keep.txt") << "keep";
  // The longer old content must leave no tail after "new", and keep.txt, absent from the archive,
  // stays untouched.
  ASSERT_TRUE(extract(archive(make_zip({{"a.txt", "new"}}))).result.has_value());
  EXPECT_EQ(read(volume() / "a.txt"), "new");
  EXPECT_EQ(read(volume() / "keep.txt"), "keep");
}

TEST_F(SimExtract, UnsafeNamesAndLinksAreSkippedAndCounted) {
  // Each of the first eight names tries a different way out of the volume or around it: a parent
  // step, a root, a drive, backslash steps, a device name, a stream suffix, a trailing dot and
  // space, and a link.
  auto source = archive(make_zip({
      {"../escape.txt", "x"},
      {"/abs.txt", "x"},
      {"C:\\drive.txt", "x"},
      {"a\\..\\..\\up.txt", "x"},
      {"CON.txt", "x"},
      {"stream.txt:hidden", "x"},
      {"trailing. ", "x"},
      link("link", "/etc/passwd"),
      {"ok/kept.txt", "kept"},
  }));
  auto run = extract(source);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
  // The 22 bytes are seven one-byte entries, the 11-byte link target and "kept". Progress counts
  // only the 4 bytes of kept.txt, and the 8 skipped entries are reported once, at the end.
  std::vector<ExtractUpdate> expected = {
      message("extracting " + source + " (9 files, 22 bytes uncompressed)"), progress(4, 22),
      message("skipped 8 entries with unsafe names or links")};
  EXPECT_EQ(run.updates, expected);
  EXPECT_EQ(read(volume() / "ok" / "kept.txt"), "kept");
  // Only what the archive may write, and nothing beside the volume folder.
  std::vector<std::string> found;
  for (auto& entry : fs::recursive_directory_iterator(folder_))
    found.push_back(fs::relative(entry.path(), folder_));
  std::sort(found.begin(), found.end());
  // machine.lock is not from the archive. Any other path outside volumes/F would mean a write
  // escaped the volume.
  EXPECT_EQ(found, (std::vector<std::string>{"machine.json", "machine.lock", "pack.zip", "volumes",
                                             "volumes/F", "volumes/F/ok", "volumes/F/ok/kept.txt"}));
}

// A name is judged by its bytes as stored, flagged UTF-8 or not: a NUL or control byte makes the
// entry skipped like any unsafe name, and the other entries extract. A name the archive stores in
// the old DOS code page is still written as its characters.
TEST_F(SimExtract, NamesAreJudgedByTheirStoredBytesInEitherEncoding) {
  // Bit 11 of the general purpose flags marks the stored name as UTF-8.
  constexpr std::uint16_t kUtf8 = 0x0800;
  struct Case {
    std::string name;
    std::uint16_t flags;
    std::vector<std::string> written;  // besides a.txt and z.txt
  };
  const Case cases[] = {
      {std::string("nul\0evil.txt", 12), 0, {}},
      {std::string("nul\0evil.txt", 12), kUtf8, {}},
      {"ctl\x01x.txt", 0, {}},
      {"\xC3\xA9\x01.txt", kUtf8, {}},
      {"dir\x1F/x.txt", kUtf8, {}},
      {"tab\tx.txt", kUtf8, {}},
      {"del\x7Fx.txt", 0, {}},
      {"del\x7Fx.txt", kUtf8, {}},
      {"caf\x82.txt", 0, {"caf\xC3\xA9.txt"}},
      {"caf\xC3\xA9.txt", kUtf8, {"caf\xC3\xA9.txt"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(volume());
    ZipEntry odd(c.name, "odd");
    odd.flags = c.flags;
    // The odd entry sits between two one-byte files, so the total is 1 + 3 + 1 = 5 bytes whichever
    // way it is judged.
    auto source = archive(make_zip({{"a.txt", "a"}, odd, {"z.txt", "z"}}));
    auto run = extract(source);
    ASSERT_TRUE(run.result.has_value()) << testing::PrintToString(c.name) << ": " << run.result.error().text;
    std::vector<std::string> found;
    for (auto& entry : fs::recursive_directory_iterator(volume()))
      if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), volume()));
    std::sort(found.begin(), found.end());
    auto expected = c.written;
    expected.insert(expected.end(), {"a.txt", "z.txt"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << testing::PrintToString(c.name) << " flags " << c.flags;
    // After a.txt the progress is 1 of 5 in every case.
    std::vector<ExtractUpdate> updates = {
        message("extracting " + source + " (3 files, 5 bytes uncompressed)"), progress(1, 5)};
    // A skipped entry sends no progress, so z.txt brings it to 2 of 5 and the skip count closes
    // the list. A written entry goes through 1, 4 and 5.
    if (c.written.empty()) {
      updates.push_back(progress(2, 5));
      updates.push_back(message("skipped 1 entries with unsafe names or links"));
    } else {
      updates.push_back(progress(4, 5));
      updates.push_back(progress(5, 5));
    }
    EXPECT_EQ(run.updates, updates) << testing::PrintToString(c.name) << " flags " << c.flags;
  }
}

TEST_F(SimExtract, ALinkPlantedOnTheVolumeIsNotWrittenThrough) {
  auto outside = folder_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(volume());
  // The volume holds a link to a folder outside it and a link to a file there. Writing through
  // either must fail as an I/O error.
  fs::create_directory_symlink(outside, volume() / "dir");
  fs::create_symlink(outside / "file.txt", volume() / "file.txt");
  for (const char* name : {"dir/x.txt", "file.txt"}) {
    auto run = extract(archive(make_zip({{name, "data"}})));
    ASSERT_FALSE(run.result.has_value()) << name;
    EXPECT_EQ(run.result.error().kind, ExtractErrorKind::Io) << name;
  }
  // Neither link let a byte reach the outside folder.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(SimExtract, DamagedEntriesFailAndTheirPartialFileIsRemoved) {
  struct Case {
    ZipEntry bad;
    std::string message_part;
  };
  const Case cases[] = {
      {with_crc({"bad.bin", std::string(100, 'z')}, 0x12345678u), "bad.bin: CRC error"},
      {declaring({"bad.bin", std::string(100000, 'z')}, 4u),
       "bad.bin: more data than the 4 bytes it declares"},
  };
  for (const auto& c : cases) {
    fs::remove_all(volume());
    // after.txt shows the extraction stops at the damaged entry instead of skipping past it.
    auto run = extract(archive(make_zip({{"first.txt", "ok"}, c.bad, {"after.txt", "never"}})));
    ASSERT_FALSE(run.result.has_value());
    auto code = copy_error_code(run.result.error());
    EXPECT_EQ(code.code, "SYSTEM.INTERNAL");
    EXPECT_EQ(code.message, c.message_part);
    EXPECT_EQ(read(volume() / "first.txt"), "ok");
    // The damaged file is removed, while first.txt, finished before it, stays.
    EXPECT_FALSE(fs::exists(volume() / "bad.bin"));
    EXPECT_FALSE(fs::exists(volume() / "after.txt"));
  }
}

TEST_F(SimExtract, AnEncryptedEntryIsLeftOutOfTheTotalAndEndsTheExtraction) {
  auto source = archive(make_zip({{"first.txt", "ok"}, encrypted({"secret.bin", "xxxx"})}));
  auto run = extract(source);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(copy_error_code(run.result.error()),
            (CopyErrorCode{"SYSTEM.INTERNAL",
                           "zip error: unsupported Zip archive: Password required to decrypt file"}));
  // The encrypted entry's 4 bytes are left out: 2 files but only 2 bytes. Progress reaches 2 of 2
  // before the failure.
  std::vector<ExtractUpdate> expected = {message("extracting " + source + " (2 files, 2 bytes uncompressed)"),
                                         progress(2, 2)};
  EXPECT_EQ(run.updates, expected);
  EXPECT_EQ(read(volume() / "first.txt"), "ok");
}

TEST_F(SimExtract, SourcesThatAreNoArchive) {
  auto missing = extract((folder_ / "missing.zip").string());
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().kind, ExtractErrorKind::Io);
  // Only the OS error number is checked, not the rest of the text.
  EXPECT_NE(missing.result.error().text.find("(os error 2)"), std::string::npos)
      << missing.result.error().text;
  // A source that cannot be opened fails before the summary message.
  EXPECT_TRUE(missing.updates.empty());

  auto not_zip = extract(archive("this is not an archive at all, not even close"));
  ASSERT_FALSE(not_zip.result.has_value());
  EXPECT_EQ(copy_error_code(not_zip.result.error()).message,
            "zip error: invalid Zip archive: Not a zip archive");

  // A FIFO is refused at once instead of waiting for a writer.
  auto fifo = folder_ / "fifo.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = extract(fifo.string());
  ASSERT_FALSE(from_fifo.result.has_value());
  // Like the missing file, the FIFO fails as an I/O error.
  EXPECT_EQ(from_fifo.result.error().kind, ExtractErrorKind::Io);

  auto with_nul = extract(std::string("pack\0.zip", 9));
  ASSERT_FALSE(with_nul.result.has_value());
  // The same NUL check and message as host_path in the shared file helpers.
  EXPECT_EQ(with_nul.result.error().text, "path contains a NUL character");
}

TEST_F(SimExtract, EntryCountsPastTheBoundOrTheDirectoryAreRefusedBeforeReading) {
  // The archive claims 65535 entries while holding one real entry.
  auto too_many = extract(archive(make_zip({{"a", "x"}}, 65535)));
  ASSERT_FALSE(too_many.result.has_value());
  EXPECT_EQ(copy_error_code(too_many.result.error()).message,
            "zip error: invalid Zip archive: 65535 entries do not fit a directory of 47 bytes");
  // The claimed count is refused before any update is sent.
  EXPECT_TRUE(too_many.updates.empty());
}

TEST_F(SimExtract, CancelledBeforeTheFirstEntryWritesNothing) {
  CancelToken cancel;
  cancel.cancel();
  auto source = archive(make_zip({{"a.txt", "a"}}));
  // The cancel is seen after the summary and before the first entry is written.
  auto run = extract(source, cancel);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind, ExtractErrorKind::Cancelled);
  EXPECT_EQ(
      run.updates,
      (std::vector<ExtractUpdate>{message("extracting " + source + " (1 files, 1 bytes uncompressed)")}));
  EXPECT_FALSE(fs::exists(volume() / "a.txt"));
}

TEST_F(SimExtract, CancelledMidwayRemovesTheWrittenFilesAndKeepsFolders) {
  std::vector<ZipEntry> entries = {{"dir/", ""}};
  for (int i = 0; i < 6; ++i) entries.push_back({"dir/f" + std::to_string(i), "data"});
  auto source = archive(make_zip(entries));
  // A channel of one: the extraction cannot run more than two files ahead of this reader, so
  // the cancel set after the first file always lands before the last entry.
  auto [tx, rx] = bounded_channel<ExtractUpdate>(1);
  CancelToken cancel;
  std::expected<void, ExtractError> result;
  // The worker owns tx, so the channel ends when the extraction returns, which lets the drain loop
  // below finish.
  std::thread worker([&, tx = std::move(tx)]() mutable {
    result = extract_zip_with_progress(source, "F:\\", std::move(tx), cancel);
  });
  // First the summary, then the first file's progress; only then is the cancel set.
  ASSERT_TRUE(std::holds_alternative<ExtractMessage>(*rx.recv()));
  ASSERT_TRUE(std::holds_alternative<ExtractProgress>(*rx.recv()));
  cancel.cancel();
  // Draining keeps the worker from blocking on the one-slot channel before it sees the cancel.
  while (rx.recv()) {
  }
  // Joining makes the worker's write to result visible here.
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ExtractErrorKind::Cancelled);
  EXPECT_TRUE(fs::is_directory(volume() / "dir"));
  // On cancel the files already written are removed, but the folder made for the folder entry
  // stays.
  EXPECT_TRUE(fs::is_empty(volume() / "dir"));
}

TEST_F(SimExtract, FullAndReadOnlyVolumes) {
  card({{"quotaBytes", 100}});
  // 60 + 60 = 120 exceeds the 100-byte quota, so a.bin fits and b.bin fails.
  auto run = extract(archive(make_zip({{"a.bin", std::string(60, 'a')}, {"b.bin", std::string(60, 'b')}})));
  ASSERT_FALSE(run.result.has_value());
  auto code = copy_error_code(run.result.error());
  EXPECT_EQ(code.code, "FS.NO_SPACE");
  EXPECT_EQ(code.message, "There is not enough space on the disk. (os error 112)");
  EXPECT_EQ(read(volume() / "a.bin"), std::string(60, 'a'));
  // The failed b.bin is not left behind.
  EXPECT_FALSE(fs::exists(volume() / "b.bin"));

  card({{"readOnly", true}});
  // The second name also needs a folder on the read-only volume; both names fail with the same
  // permission error.
  for (const char* name : {"c.bin", "sub/c.bin"}) {
    run = extract(archive(make_zip({{name, "c"}})));
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(copy_error_code(run.result.error()),
              (CopyErrorCode{"IO.PERMISSION_DENIED", "Access is denied. (os error 5)"}))
        << name;
  }
}

// An archive of several read blocks, with names to patch spread through its directory: every
// entry reads whole, every unsafe one is skipped.
TEST_F(SimExtract, AnArchiveOfManyBlocksExtractsWhole) {
  constexpr std::uint16_t kUtf8 = 0x0800;
  // With about 2000 bytes per entry, the archive is roughly 3 MB, far more than one read block.
  constexpr int kEntries = 1500;
  std::vector<ZipEntry> entries;
  int unsafe = 0;
  for (int i = 0; i < kEntries; ++i) {
    // Each body is 2000 to 2006 bytes of one letter and starts with the entry's index, so no two
    // bodies are alike and a misplaced read shows.
    std::string data(2000 + i % 7, static_cast<char>('a' + i % 26));
    data.replace(0, std::to_string(i).size(), std::to_string(i));
    // i % 9 == 4 picks 4, 13, …, 1495: 167 names with a NUL, each flagged UTF-8 and spread through
    // the directory. The other 1333 entries are written.
    if (i % 9 == 4) {
      ZipEntry odd("d/nul" + std::string(1, '\0') + std::to_string(i), data);
      odd.flags = kUtf8;
      entries.push_back(std::move(odd));
      ++unsafe;
    } else {
      entries.push_back({"d/f" + std::to_string(i), data});
    }
  }
  auto run = extract(archive(make_zip(entries)));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
  EXPECT_EQ(std::get<ExtractMessage>(run.updates.back()).text,
            "skipped " + std::to_string(unsafe) + " entries with unsafe names or links");
  std::size_t files = 0;
  for (const auto& entry : entries) {
    // NUL-named entries were skipped, so they are not looked for on the volume.
    if (entry.name.find('\0') != std::string::npos) continue;
    ++files;
    EXPECT_EQ(read(volume() / entry.name), entry.data) << entry.name;
  }
  // The count in d equals the files read, so no skipped entry appeared under another name.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(volume() / "d"), {})), files);
}

// The quota counts what the volume held before, frees what an overwrite, a failed entry or a
// cancel removed, and follows the description when it changes, even edited in place at once.
TEST_F(SimExtract, TheQuotaFollowsWhatTheVolumeHolds) {
  auto fails_for_space = [](const Run& run) {
    return !run.result && copy_error_code(run.result.error()).code == "FS.NO_SPACE";
  };
  fs::create_directories(volume());
  // keep.bin's 40 bytes are on the volume before the quota is set, and they count against it.
  std::ofstream(volume() / "keep.bin") << std::string(40, 'k');
  card({{"quotaBytes", 100}});
  // 40 + 50 = 90 of 100.
  EXPECT_TRUE(extract(archive(make_zip({{"a.bin", std::string(50, 'a')}}))).result.has_value());
  // Written again, a.bin replaces its own bytes.
  EXPECT_TRUE(extract(archive(make_zip({{"a.bin", std::string(50, 'b')}}))).result.has_value());
  // 20 more do not fit; the 10 written of them are removed with the file.
  EXPECT_TRUE(fails_for_space(extract(archive(make_zip({{"c.bin", std::string(20, 'c')}})))));
  // Only the failed file goes; a.bin and keep.bin stay, back at 90 bytes.
  EXPECT_FALSE(fs::exists(volume() / "c.bin"));
  // 90 + 10 reaches exactly 100, which still fits: the quota refuses only what goes over it.
  EXPECT_TRUE(extract(archive(make_zip({{"d.bin", std::string(10, 'd')}}))).result.has_value());
  // At 100 of 100, even one more byte is refused.
  EXPECT_TRUE(fails_for_space(extract(archive(make_zip({{"e.bin", "e"}})))));

  // Files removed behind the process's back count again once the description changes; the
  // same size, written in place right after the last read.
  fs::remove(volume() / "keep.bin");
  // With keep.bin gone, the volume holds a.bin and d.bin, 60 bytes, so 800 more fit under 900.
  card({{"quotaBytes", 900}});
  EXPECT_TRUE(extract(archive(make_zip({{"f.bin", std::string(800, 'f')}}))).result.has_value());
  card({{"quotaBytes", 100}});
  // The volume holds 860 bytes against a quota of 100, so one more byte is refused.
  EXPECT_TRUE(fails_for_space(extract(archive(make_zip({{"g.bin", "g"}})))));
  fs::remove(volume() / "f.bin");
  // 100 and 200 have the same number of digits, so machine.json keeps its size, yet the change
  // must be noticed. Then 60 + 130 = 190 fits under 200.
  card({{"quotaBytes", 200}});
  EXPECT_TRUE(extract(archive(make_zip({{"g.bin", std::string(130, 'g')}}))).result.has_value());
  EXPECT_EQ(read(volume() / "g.bin"), std::string(130, 'g'));
}

// A flush that fails ends the extraction with its error: the progress told stops at the file
// before, the file is removed and nothing after it is written.
TEST_F(SimExtract, AFailedFlushEndsTheExtraction) {
  card({{"vanishesDuringFlush", true}});  // on a card's volume: every flush of a file with data fails
  // 9 bytes = 0 + 4 + 4 + 1.
  auto source = archive(make_zip({{"a.bin", ""}, {"b.bin", "data"}, {"c.bin", "more"}, {"d/e.bin", "e"}}));
  auto run = extract(source);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(copy_error_code(run.result.error()),
            (CopyErrorCode{"SYSTEM.INTERNAL", "The handle is invalid. (os error 6)"}));
  std::vector<ExtractUpdate> expected = {message("extracting " + source + " (4 files, 9 bytes uncompressed)"),
                                         progress(0, 9)};
  EXPECT_EQ(run.updates, expected);
  std::vector<std::string> found;
  for (auto& entry : fs::recursive_directory_iterator(volume()))
    found.push_back(fs::relative(entry.path(), volume()));
  // Only a.bin remains: b.bin was removed, and neither c.bin nor the folder d was made.
  EXPECT_EQ(found, std::vector<std::string>{"a.bin"});
}

// Without a thread for the flushes, each file is flushed in line, with the same updates.
TEST_F(SimExtract, WithoutAThreadTheFilesAreFlushedInLine) {
  auto source = archive(make_zip({{"a.bin", "aa"}, {"d/b.bin", "bbb"}}));
  std::vector<ExtractUpdate> expected = {message("extracting " + source + " (2 files, 5 bytes uncompressed)"),
                                         progress(2, 5), progress(5, 5)};
  // With no thread start allowed, the files are flushed in line and must give the same updates as
  // a threaded run.
  testing_support::RefusedThreadStarts refused(0, 1);
  auto run = extract(source);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
  EXPECT_EQ(run.updates, expected);
  EXPECT_EQ(read(volume() / "d" / "b.bin"), "bbb");
}

}  // namespace
}  // namespace quarvel::platform
