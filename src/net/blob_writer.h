// The writer of a download's partial file. The receiving thread hands each body piece over (a
// copy into one of a few fixed blocks) and goes back to receiving, while two threads of the
// writer's own hash the blocks and write them to the file, each in order. Receiving, hashing and
// writing so overlap, and memory stays at kBlockCount blocks whatever the size of the download.
#pragma once

#include "support/sha256.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quarvel::net {

class BlobWriter {
 public:
  static constexpr std::size_t kBlockBytes = 1024 * 1024;
  static constexpr std::size_t kBlockCount = 8;

  enum class Mode : std::uint8_t {
    Create,  // create or truncate
    Append,  // an existing file only: one that vanished is not silently started again mid-way
  };

  // `hash` already holds what the file holds when appending. Fails with the system's text when
  // the file cannot be opened or the threads cannot be started (a file it created is removed).
  static std::expected<BlobWriter, std::string> open(const std::filesystem::path& path, Mode mode,
                                                     Sha256 hash);

  BlobWriter(BlobWriter&&) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;
  // Not committed or discarded: as close().
  ~BlobWriter();

  // Copies the bytes in; waits only while every block is still being hashed or written. Fails
  // with the first write error (of these bytes or earlier ones).
  std::expected<void, std::string> write(std::span<const std::byte> bytes);

  // Writes what is left, flushes the file to the disk and closes it: the digest of every byte the
  // file holds, as 64 lowercase hexadecimal digits.
  std::expected<std::string, std::string> commit();

  // Writes what was handed over and closes the file, so a later download can resume from it.
  void close();

  // Stops at once and closes the file; blocks not yet written are dropped.
  void discard();

 private:
  struct State;
  explicit BlobWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Waits until the storage holds every byte of the file (one written by an earlier run may still
// be in memory only).
std::expected<void, std::string> flush_file_to_disk(const std::filesystem::path& path);

// Feeds the file into `hash` a chunk at a time (a partial file can be gigabytes); the byte count.
std::expected<std::uint64_t, std::string> hash_file(const std::filesystem::path& path, Sha256& hash);

}  // namespace quarvel::net
