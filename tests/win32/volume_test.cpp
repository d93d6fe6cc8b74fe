// Devices, volumes and files behind Wine drive letters that the wrapper links to an image file
// (a raw device), a folder (a volume's files) and a small file system (a volume that fills up).
#include "win32_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <windows.h>

namespace quarvel::win32_test {
namespace {

using os::DeviceAccess;
using os::DeviceControl;
using os::DeviceHandle;

// Size of each patterned block the device test places at the 1 MiB and 2 MiB offsets; with the 3
// MiB floor on the image, both blocks fit inside it.
constexpr std::size_t kChunk = 4096;

// Text for a skipped test, naming the environment variable the wrapper script would have set.
std::string not_given(std::string_view name) {
  return fmt::format(
      "{} is not set: run the suite through scripts/win32-tests-under-wine for Wine drive letters", name);
}

// A drive letter or what the wrapper linked it to; the test skips when the wrapper gave none.
#define REQUIRE_SETTING(variable, name) \
  auto variable = setting(name);        \
  if (!variable) GTEST_SKIP() << not_given(name)

// Deterministic filler: each byte is the low eight bits of one minstd_rand draw, so a seed always
// gives the same bytes, and seeds 1, 2 and 3 give blocks a comparison can tell apart.
std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> bytes(size);
  std::minstd_rand random(seed);
  for (auto& b : bytes) b = static_cast<std::byte>(random() & 0xFF);
  return bytes;
}

// Returns at most `size` bytes, trimmed to what was actually read: near the end of the file the
// result is shorter, and after a failed open or seek it is empty, so a caller's equality check
// fails instead of reading garbage.
std::vector<std::byte> read_file_at(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> bytes(size);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::byte> out(bytes.size());
  std::transform(bytes.begin(), bytes.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
  return out;
}

// Opening with in|out keeps the file's length; out alone would truncate the image. A failed flush
// fails the test, but the assertion returns only from this helper.
void write_file_at(const std::string& path, std::uint64_t offset, std::span<const std::byte> bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.flush()) << path;
}

// Reads repeatedly because one read may return fewer bytes than asked. It stops on an error or a
// zero-byte read at the device's end and shrinks the vector to what arrived, so a short device
// shows up as a size mismatch.
std::vector<std::byte> read_device(DeviceHandle& device, std::uint64_t offset, std::size_t size) {
  std::vector<std::byte> bytes(size);
  EXPECT_TRUE(device.seek(offset));
  std::size_t filled = 0;
  while (filled < size) {
    auto got = device.read(std::span(bytes).subspan(filled));
    EXPECT_TRUE(got) << got.error().text();
    if (!got || *got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

// A drive letter with nothing behind it, below those the wrapper takes (M to Y).
char unused_letter() {
  // GetLogicalDrives sets bit 0 for A, so 'L' tests bit 11. The search runs from L down to E, and
  // 'A' is the fallback when all of those are taken.
  DWORD used = GetLogicalDrives();
  for (char letter = 'L'; letter > 'D'; --letter)
    if ((used & (1u << (letter - 'A'))) == 0) return letter;
  return 'A';
}

// "Q" becomes \\.\Q:, the form that opens the volume itself as a raw device rather than a file on
// it.
std::string device_path(const std::string& letter) {
  return fmt::format("\\\\.\\{}:", letter);
}

TEST(Win32Device, ReadsAndWritesTheBytesOfTheImageBehindTheLetter) {
  REQUIRE_SETTING(letter, "QUARVEL_WIN32_TEST_DEVICE");
  REQUIRE_SETTING(image, "QUARVEL_WIN32_TEST_DEVICE_IMAGE");
  // The block at 2 MiB ends at 2 MiB + 4096, so an image of at least 3 MiB holds both blocks with
  // room to spare.
  auto image_size = std::filesystem::file_size(*image);
  ASSERT_GE(image_size, 3u << 20);

  // Bytes put into the image file are what the device reads.
  auto before = pattern(kChunk, 1);
  // The image file is written before the device is opened, so the reader's first read reflects it.
  write_file_at(*image, 1u << 20, before);
  auto reader = DeviceHandle::open(device_path(*letter), DeviceAccess::Read);
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(read_device(*reader, 1u << 20, kChunk), before);

  // Bytes the device writes and flushes are in the image file, where the seek put them.
  auto written = pattern(kChunk, 2);
  auto device = DeviceHandle::open(device_path(*letter), DeviceAccess::ReadWrite);
  ASSERT_TRUE(device) << device.error().text();
  ASSERT_TRUE(device->seek(2u << 20));
  std::size_t put = 0;
  // A write may take only part of the span; the ASSERT_GT stops the loop from spinning on
  // zero-byte writes.
  while (put < written.size()) {
    auto wrote = device->write(std::span<const std::byte>(written).subspan(put));
    ASSERT_TRUE(wrote) << wrote.error().text();
    ASSERT_GT(*wrote, 0u);
    put += *wrote;
  }
  // Without the flush the bytes may not yet be in the image file that the next line reads
  // directly.
  ASSERT_TRUE(device->flush());
  EXPECT_EQ(read_file_at(*image, 2u << 20, kChunk), written);
  // The reader was opened before the write and still sees the new bytes, while the block at 1 MiB
  // stays as it was.
  EXPECT_EQ(read_device(*reader, 2u << 20, kChunk), written);
  EXPECT_EQ(read_device(*reader, 1u << 20, kChunk), before);  // the neighbours are untouched

  // The end of the device reads as nothing.
  ASSERT_TRUE(reader->seek(image_size));
  std::array<std::byte, 512> buffer{};
  EXPECT_EQ(reader->read(buffer), std::size_t{0});

  // A handle opened for reading writes nothing.
  ASSERT_TRUE(reader->seek(2u << 20));
  auto refused = reader->write(pattern(kChunk, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, os::kErrorAccessDenied) << refused.error().text();
  // The refused write left the block at 2 MiB exactly as the read-write handle wrote it.
  EXPECT_EQ(read_file_at(*image, 2u << 20, kChunk), written);
}

TEST(Win32Device, TheVolumeLocksAndTheOtherControlsEndAsTheSystemAllows) {
  REQUIRE_SETTING(letter, "QUARVEL_WIN32_TEST_DEVICE");
  auto device = DeviceHandle::open(device_path(*letter), DeviceAccess::ReadWrite);
  ASSERT_TRUE(device) << device.error().text();
  auto locked = device->control(DeviceControl::LockVolume);
  EXPECT_TRUE(locked) << locked.error().text();
  // The lock is checked on both systems; only the failure codes that follow are specific to Wine.
  if (!under_wine()) GTEST_SKIP() << "what follows is what Wine answers";
  // Wine neither dismounts an image-backed volume nor ejects or rescans it, nor removes the
  // letter's link.
  constexpr std::uint32_t kErrorNotSupported = 50;
  struct Case {
    DeviceControl request;
    std::uint32_t code;
  } cases[] = {
      {DeviceControl::DismountVolume, os::kErrorInvalidParameter},
      {DeviceControl::EjectMedia, kErrorNotSupported},
      {DeviceControl::UpdateProperties, kErrorNotSupported},
  };
  // Each control must fail with its listed code; the request's enum value is printed to tell the
  // cases apart.
  for (const auto& c : cases) {
    auto done = device->control(c.request);
    ASSERT_FALSE(done) << static_cast<int>(c.request);
    EXPECT_EQ(done.error().code, c.code) << static_cast<int>(c.request);
  }
  auto removed = os::delete_volume_mount_point(*letter + ":\\");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, kErrorNotSupported);
  // A letter that names nothing opens nothing.
  auto nothing = DeviceHandle::open("\\\\.\\" + std::string(1, unused_letter()) + ":", DeviceAccess::Read);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, os::kErrorFileNotFound);
}

// A folder of its own on the volume, removed with its content at the end.
class VolumeFolder {
 public:
  // The process id in the name keeps concurrent runs apart; remove_all first clears anything a run
  // with the same id left behind, and its error is ignored when there is nothing to remove.
  VolumeFolder(const std::string& letter, std::string_view label)
      : path_(fmt::format("{}:\\quarvel-{}-{}", letter, label, os::current_process_id())) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    auto made = os::create_folder(path_);
    EXPECT_TRUE(made) << made.error().text();
  }
  // Removes the folder and its content, ignoring errors, so a failed test still leaves nothing on
  // the volume.
  ~VolumeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted so two destructors never remove the same folder.
  VolumeFolder(const VolumeFolder&) = delete;
  VolumeFolder& operator=(const VolumeFolder&) = delete;
  // Joins with a backslash: folder "files" and "a.bin" give Q:\quarvel-files-<pid>\a.bin.
  [[nodiscard]] std::string operator/(std::string_view name) const {
    return fmt::format("{}\\{}", path_, name);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A failed read becomes text, so it shows in the EXPECT_EQ message instead of needing its own
// assertion; files are read up to 8 MiB.
std::string content_of(const std::string& path) {
  auto content = os::read_small_file(path, 8u << 20);
  return content ? *content : "read failed: " + content.error().text();
}

// Opens, writes and flushes one text, turning a short write into ERROR_WRITE_FAULT so each call
// either fully succeeds or carries an error code.
os::OsResult<void> write_through(const std::string& path, os::FileCreation creation, std::string_view text) {
  auto file = os::VolumeWriter::open(path, creation);
  if (!file) return std::unexpected(file.error());
  auto put = file->write(std::as_bytes(std::span(text)));
  if (!put) return std::unexpected(put.error());
  if (*put != text.size()) return std::unexpected(os::os_error(ERROR_WRITE_FAULT));
  return file->flush();
}

TEST(Win32Files, TheWriterCreatesOrOpensAndTheFilesAttributesAndDeletionFollow) {
  REQUIRE_SETTING(letter, "QUARVEL_WIN32_TEST_VOLUME");
  VolumeFolder folder(*letter, "files");
  auto file = folder / "a.bin";

  ASSERT_TRUE(write_through(file, os::FileCreation::CreateAlways, "hello"));
  EXPECT_EQ(content_of(file), "hello");
  // Opening an existing file keeps its bytes; creating it again empties it first.
  ASSERT_TRUE(write_through(file, os::FileCreation::OpenExisting, "XY"));
  // OpenExisting overwrites from offset 0 without truncating: "XY" over "hello" leaves "XYllo".
  // CreateAlways then empties the file, so "Z" stays alone.
  EXPECT_EQ(content_of(file), "XYllo");
  ASSERT_TRUE(write_through(file, os::FileCreation::CreateAlways, "Z"));
  EXPECT_EQ(content_of(file), "Z");

  auto attributes = os::file_attributes(file);
  ASSERT_TRUE(attributes) << attributes.error().text();
  EXPECT_EQ(*attributes & os::kFileAttributeDirectory, 0u);
  // Both the test's folder and the bare drive root "Q:" must report the directory attribute.
  for (const auto& path : {folder.path(), *letter + ":"}) {
    auto folder_attributes = os::file_attributes(path);
    ASSERT_TRUE(folder_attributes) << path << ": " << folder_attributes.error().text();
    EXPECT_NE(*folder_attributes & os::kFileAttributeDirectory, 0u) << path;
  }
  auto again = os::create_folder(folder.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, os::kErrorAlreadyExists);
  EXPECT_TRUE(os::flush_folder(folder.path()));

  ASSERT_TRUE(os::delete_file(file));
  auto gone = os::file_attributes(file);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, os::kErrorFileNotFound);
}

TEST(Win32Files, TheTimedCopyTellsEachPieceAndStopsWhereItIsTold) {
  REQUIRE_SETTING(letter, "QUARVEL_WIN32_TEST_VOLUME");
  VolumeFolder folder(*letter, "copy");
  auto file = folder / "copy.bin";
  // (5 << 20) / 2 = 2,621,440 bytes. The expected reports at 1 MiB, 2 MiB and the total show the
  // copy reporting after each 1 MiB piece and at its end.
  auto bytes = pattern((5u << 20) / 2, 4);  // two whole pieces and a half
  const std::uint64_t total = bytes.size();

  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  auto copied = os::write_new_file(file, bytes, [&](std::uint64_t done, std::uint64_t all) {
    told.emplace_back(done, all);
    return true;
  });
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, total);
  EXPECT_EQ(told, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                      {1u << 20, total}, {2u << 20, total}, {total, total}}));
  auto content = content_of(file);
  EXPECT_TRUE(content.size() == bytes.size() &&
              std::equal(content.begin(), content.end(), bytes.begin(),
                         [](char c, std::byte b) { return static_cast<std::byte>(c) == b; }));

  // Told to stop after the first piece: the copy fails so and leaves that piece.
  told.clear();
  // The callback refuses at its first report, so the copy ends with request-aborted after one
  // call, and exactly the first 1 MiB piece stays in the file.
  auto stopped = os::write_new_file(file, bytes, [&](std::uint64_t done, std::uint64_t all) {
    told.emplace_back(done, all);
    return false;
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, os::kErrorRequestAborted);
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(file), 1u << 20);
}

TEST(Win32Errors, NumbersAndMessagesAreTheSystems) {
  REQUIRE_SETTING(letter, "QUARVEL_WIN32_TEST_VOLUME");
  VolumeFolder folder(*letter, "errors");
  auto locked = folder / "read-only.txt";
  ASSERT_TRUE(write_through(locked, os::FileCreation::CreateAlways, "kept"));
  // Makes the file read-only so that deleting it fails with access denied.
  ASSERT_TRUE(SetFileAttributesW(std::filesystem::path(locked).c_str(), FILE_ATTRIBUTE_READONLY));

  // Reduces a result to its error code, with 0 for success, so an unexpected success shows up as
  // "got 0".
  auto failure = [](auto result) { return result ? std::uint32_t{0} : result.error().code; };
  struct Case {
    std::string_view what;
    std::uint32_t got;
    std::uint32_t expected;
  } cases[] = {
      {"attributes of nothing", failure(os::file_attributes(folder / "nothing")), os::kErrorFileNotFound},
      {"attributes under a missing folder", failure(os::file_attributes(folder / "no\\thing")),
       os::kErrorPathNotFound},
      {"reading nothing", failure(os::read_small_file(folder / "nothing", 10)), os::kErrorFileNotFound},
      {"deleting nothing", failure(os::delete_file(folder / "nothing")), os::kErrorFileNotFound},
      {"opening nothing to write",
       failure(os::VolumeWriter::open(folder / "nothing", os::FileCreation::OpenExisting)),
       os::kErrorFileNotFound},
      {"a folder under a missing folder", failure(os::create_folder(folder / "no\\thing")),
       os::kErrorPathNotFound},
      {"deleting a read-only file", failure(os::delete_file(locked)), os::kErrorAccessDenied},
      {"reading a folder", failure(os::read_small_file(folder.path(), 10)), os::kErrorAccessDenied},
      {"reading past the limit", failure(os::read_small_file(locked, 3)), ERROR_FILE_TOO_LARGE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // The refused delete and reads left the content intact.
  EXPECT_EQ(content_of(locked), "kept");
  // Clears read-only again so the folder's destructor can remove the file.
  ASSERT_TRUE(SetFileAttributesW(std::filesystem::path(locked).c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST(Win32Errors, AFullVolumeFailsTheCopyWithTheSystemsNumber) {
  REQUIRE_SETTING(letter, "QUARVEL_WIN32_TEST_FULL_VOLUME");
  VolumeFolder folder(*letter, "full");
  // The 8 MiB copy is meant to exceed the small file system behind this letter; the null callback
  // asks for no progress reports.
  auto copied = os::write_new_file(folder / "too-big.bin", pattern(8u << 20, 5), nullptr);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, os::kErrorDiskFull) << copied.error().text();
}

TEST(Win32Errors, TheSystemsMessagesForTheNumbers) {
  // Wine's texts (Windows words them differently); a number the system has no text for is "Unknown error.".
  if (!under_wine()) GTEST_SKIP() << "the texts pinned here are Wine's";
  struct Case {
    std::uint32_t code;
    std::string_view text;
  } cases[] = {
      {os::kErrorFileNotFound, "File not found. (os error 2)"},
      {os::kErrorPathNotFound, "Path not found. (os error 3)"},
      {os::kErrorAccessDenied, "Access denied. (os error 5)"},
      {os::kErrorInvalidParameter, "Invalid parameter. (os error 87)"},
      {os::kErrorBrokenPipe, "Broken pipe. (os error 109)"},
      {os::kErrorDiskFull, "Disk full. (os error 112)"},
      {os::kErrorSemTimeout, "Semaphore timeout. (os error 121)"},
      {os::kErrorAlreadyExists, "File already exists. (os error 183)"},
      {os::kErrorRequestAborted, "Request aborted. (os error 1235)"},
      {ERROR_FILE_TOO_LARGE, "Unknown error. (os error 223)"},
      {231, "Pipe busy. (os error 231)"},
      {0xDEADBEEF, "Unknown error. (os error 3735928559)"},
  };
  // Each text is the system's message followed by "(os error N)", with N in decimal, 3735928559
  // included.
  for (const auto& c : cases) EXPECT_EQ(os::os_error(c.code).text(), c.text);
}

}  // namespace
}  // namespace quarvel::win32_test
