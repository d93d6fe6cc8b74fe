// Saving a file so that a failure never leaves it torn: the bytes go to a temporary file in the
// target's folder, are flushed to the disk, and the temporary file is renamed over the target.
// Readers see either the old file or the whole new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace quarvel {

enum class FileAccess {
  Default,    // what the process's defaults give a new file
  OwnerOnly,  // readable and writable by the current user only (keys, secrets)
};

class AtomicFileWriter {
 public:
  // Creates the temporary file ".<target name>.<random>.tmp" beside the target.
  static std::expected<AtomicFileWriter, std::error_code> create(const std::filesystem::path& target,
                                                                 FileAccess access = FileAccess::Default);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  // Uncommitted: closes and removes the temporary file; the target is untouched.
  ~AtomicFileWriter();

  std::expected<void, std::error_code> write(std::span<const std::byte> bytes);
  std::expected<void, std::error_code> write(std::string_view bytes);
  // Flushes the data to the disk and renames the temporary file over the target. After a failure
  // the temporary file is gone and the target is as it was.
  std::expected<void, std::error_code> commit();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, std::intptr_t handle);
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE; -1 when closed
  bool committed_ = false;
};

// The whole file at once.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::span<const std::byte> bytes,
                                                       FileAccess access = FileAccess::Default);
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       FileAccess access = FileAccess::Default);

}  // namespace quarvel
