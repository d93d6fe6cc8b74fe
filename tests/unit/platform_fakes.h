// Storage snapshots built in the test and an enumerator that answers them, counting its calls.
#pragma once

#include "platform/disks/storage_rows.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace quarvel::testing_support {

using platform::DiskRow;
using platform::WmiPartition;
using platform::WmiSnapshot;
using platform::WmiVolume;

inline DiskRow disk_row(std::uint32_t number, std::string bus, std::uint64_t size,
                        std::optional<std::string> name = "Disk", std::optional<std::string> serial = "SN") {
  return DiskRow{std::move(bus), std::move(name), std::nullopt, std::move(serial),
                 size,           number,          false,        false};
}

inline WmiPartition partition_row(std::uint32_t disk, std::uint32_t number, std::optional<std::string> letter,
                                  std::uint64_t offset = 1048576, std::uint64_t size = 1048576) {
  return WmiPartition{disk, number, size, offset, std::move(letter)};
}

inline WmiVolume volume_row(std::optional<std::string> letter, std::optional<std::string> fs,
                            std::optional<std::string> label) {
  return WmiVolume{std::move(letter), std::move(fs), std::move(label)};
}

// A system disk (0, NVMe, lettered C) and a card (1, SD) with a lettered and an unlettered
// partition.
inline WmiSnapshot system_disk_and_card() {
  WmiSnapshot snap;
  snap.disks = {disk_row(0, "NVMe", 1000), disk_row(1, "SD", 2000)};
  snap.disks[0].system = true;
  snap.partitions = {partition_row(0, 1, "C"), partition_row(1, 1, "E"), partition_row(1, 2, std::nullopt)};
  return snap;
}

class FakeEnumerator final : public platform::DiskEnumerator {
 public:
  using Answer = std::expected<WmiSnapshot, platform::PlatformError>;

  explicit FakeEnumerator(WmiSnapshot snapshot) : answer_(std::move(snapshot)) {}

  Answer enumerate() override {
    ++calls;
    if (hook) hook();
    std::lock_guard guard(mutex_);
    return answer_;
  }

  void set_answer(Answer answer) {
    std::lock_guard guard(mutex_);
    answer_ = std::move(answer);
  }

  std::atomic<int> calls{0};
  std::function<void()> hook;  // runs inside each enumeration (to block or observe it)

 private:
  std::mutex mutex_;
  Answer answer_;
};

}  // namespace quarvel::testing_support
