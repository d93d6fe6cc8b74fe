#include "net/blob_writer.h"

#include "net/blob_writer_os.h"
#include "support/os_error.h"
#include "support/runtime.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel::net {

namespace {

namespace fs = std::filesystem;
namespace os = blob_writer_os;

constexpr std::size_t kHashChunkBytes = 256 * 1024;
// Written data is pushed towards the disk every so often, so the flush before publishing finds
// little left to do.
constexpr std::uint64_t kWritebackBytes = 16 * 1024 * 1024;

std::string errno_text() {
  return os_error_text(std::error_code(errno, std::generic_category()));
}

}  // namespace

struct BlobWriter::State {
  std::FILE* file = nullptr;
  Sha256 hash;
  std::vector<std::vector<std::byte>> blocks;
  std::vector<std::size_t> sizes;

  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t handed = 0;  // blocks handed to the threads
  std::uint64_t hashed = 0;
  std::uint64_t written = 0;
  bool finishing = false;            // no more blocks will come
  bool stopping = false;             // drop what is left
  std::optional<std::string> error;  // the first write failure

  std::size_t filling = 0;  // bytes in the block being filled (slot handed % kBlockCount)
  std::thread hasher;
  std::thread writer;

  // Waits for block `done` to be handed (true) or for the end (false).
  bool next_block(std::unique_lock<std::mutex>& lock, const std::uint64_t& done) {
    changed.wait(lock, [&] { return stopping || done < handed || finishing; });
    return !stopping && done < handed;
  }

  void hash_blocks() {
    std::unique_lock lock(mutex);
    while (next_block(lock, hashed)) {
      std::size_t slot = hashed % kBlockCount;
      lock.unlock();
      hash.update(std::span<const std::byte>(blocks[slot].data(), sizes[slot]));
      lock.lock();
      ++hashed;
      changed.notify_all();
    }
  }

  void write_blocks() {
    std::uint64_t offset_since_writeback = 0;
    std::uint64_t position = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
      auto at = std::ftell(file);
      position = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
    std::unique_lock lock(mutex);
    while (next_block(lock, written)) {
      std::size_t slot = written % kBlockCount;
      lock.unlock();
      bool ok = std::fwrite(blocks[slot].data(), 1, sizes[slot], file) == sizes[slot];
      std::string failure = ok ? std::string() : errno_text();
      if (ok) {
        position += sizes[slot];
        offset_since_writeback += sizes[slot];
        if (offset_since_writeback >= kWritebackBytes) {
          os::start_writeback(file, position - offset_since_writeback, offset_since_writeback);
          offset_since_writeback = 0;
        }
      }
      lock.lock();
      if (!ok) {
        error = std::move(failure);
        stopping = true;  // the hasher stops too; the receiver sees the error at its next write
        changed.notify_all();
        return;
      }
      ++written;
      changed.notify_all();
    }
  }

  // Hands the block being filled over, even when it is not full.
  void hand_over(std::unique_lock<std::mutex>&) {
    sizes[handed % kBlockCount] = filling;
    ++handed;
    filling = 0;
    changed.notify_all();
  }

  void finish(bool drop) {
    {
      std::unique_lock lock(mutex);
      if (drop) {
        stopping = true;
      } else if (filling > 0 && !stopping) {
        hand_over(lock);
      }
      finishing = true;
      changed.notify_all();
    }
    if (hasher.joinable()) hasher.join();
    if (writer.joinable()) writer.join();
  }

  void close_file() {
    if (file != nullptr) std::fclose(std::exchange(file, nullptr));
  }
};

std::expected<BlobWriter, std::string> BlobWriter::open(const fs::path& path, Mode mode, Sha256 hash) {
  auto state = std::make_unique<State>();
  // "r+b" never creates the file.
  state->file = os::open_file(path, mode == Mode::Create ? "wb" : "r+b");
  if (state->file == nullptr) return std::unexpected(errno_text());
  // Whole blocks are written at once: the stream's own buffer would only copy them again.
  std::setvbuf(state->file, nullptr, _IONBF, 0);
  state->hash = std::move(hash);
  state->blocks.assign(kBlockCount, std::vector<std::byte>(kBlockBytes));
  state->sizes.assign(kBlockCount, 0);
  State* s = state.get();
  auto started = start_thread([s] { s->hash_blocks(); });
  if (started) {
    state->hasher = std::move(*started);
    started = start_thread([s] { s->write_blocks(); });
  }
  if (!started) {
    // Nothing can be written without both: the hasher stops, and a file this open created goes.
    state->finish(true);
    state->close_file();
    if (mode == Mode::Create) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    return std::unexpected(std::move(started.error()));
  }
  state->writer = std::move(*started);
  return BlobWriter(std::move(state));
}

BlobWriter::BlobWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
BlobWriter::BlobWriter(BlobWriter&&) noexcept = default;

BlobWriter::~BlobWriter() {
  if (state_) close();
}

std::expected<void, std::string> BlobWriter::write(std::span<const std::byte> bytes) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  while (!bytes.empty()) {
    if (s.error) return std::unexpected(*s.error);
    if (s.filling == 0) {
      // The next slot must be free of both threads before it is filled again.
      s.changed.wait(lock, [&] { return s.error || s.handed - std::min(s.hashed, s.written) < kBlockCount; });
      if (s.error) return std::unexpected(*s.error);
    }
    std::size_t slot = s.handed % kBlockCount;
    std::size_t take = std::min(bytes.size(), kBlockBytes - s.filling);
    // The slot is ours alone until it is handed over, so the copy needs no lock.
    lock.unlock();
    std::memcpy(s.blocks[slot].data() + s.filling, bytes.data(), take);
    lock.lock();
    s.filling += take;
    bytes = bytes.subspan(take);
    if (s.filling == kBlockBytes) s.hand_over(lock);
  }
  return {};
}

std::expected<std::string, std::string> BlobWriter::commit() {
  auto state = std::move(state_);
  state->finish(false);
  if (state->error) {
    state->close_file();
    return std::unexpected(*state->error);
  }
  if (std::fflush(state->file) != 0 || os::sync_to_disk(state->file) != 0) {
    std::string failure = errno_text();
    state->close_file();
    return std::unexpected(std::move(failure));
  }
  if (std::fclose(std::exchange(state->file, nullptr)) != 0) return std::unexpected(errno_text());
  return state->hash.finish_hex();
}

void BlobWriter::close() {
  if (!state_) return;
  auto state = std::move(state_);
  state->finish(false);
  state->close_file();
}

void BlobWriter::discard() {
  if (!state_) return;
  auto state = std::move(state_);
  state->finish(true);
  state->close_file();
}

std::expected<void, std::string> flush_file_to_disk(const fs::path& path) {
  std::FILE* file = os::open_file(path, "r+b");
  if (file == nullptr) return std::unexpected(errno_text());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(file, &std::fclose);
  if (os::sync_to_disk(file) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<std::uint64_t, std::string> hash_file(const fs::path& path, Sha256& hash) {
  std::FILE* file = os::open_file(path, "rb");
  if (file == nullptr) return std::unexpected(errno_text());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(file, &std::fclose);
  std::vector<std::byte> chunk(kHashChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
    hash.update(std::span<const std::byte>(chunk.data(), got));
    total += got;
    if (got < chunk.size()) break;
  }
  if (std::ferror(file)) return std::unexpected(errno_text());
  return total;
}

}  // namespace quarvel::net
