// The steps of flashing a board through its UF2 boot volume: the probes of the volume, the timed
// copy of the image and the wait for the board to reboot. A step that fails says why as the
// host's error code and text; the job around the steps reports them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quarvel::platform {

struct FlashFailure {
  std::string code;
  std::string message;
};

template <class T>
using FlashResult = std::expected<T, FlashFailure>;

// Whole seconds allowed for copying an image of `size_bytes`: 900 per 32 MiB, within 60..900.
std::uint64_t copy_time_limit_seconds(std::uint64_t size_bytes);

// "firmware.uf2" on the volume root ("E:\").
std::string flash_target_path(const std::string& volume);

// The boot volume still answers, within `limit`.
FlashResult<void> probe_boot_volume(const std::string& volume, std::chrono::milliseconds limit);

// `target` on the volume can be created and written, within `limit`.
FlashResult<void> probe_flash_target(const std::string& volume, const std::string& target,
                                     std::chrono::milliseconds limit);

// Copies the image to `target` within copy_time_limit_seconds of its size: the bytes written. A
// failed or timed-out copy deletes what it left.
FlashResult<std::uint64_t> copy_image_to_volume(std::vector<std::byte> image, const std::string& volume,
                                                const std::string& target);

// Told how much of the reboot wait has passed, 0 to 0.99, after each look that still found the
// volume.
using RebootProgress = std::function<void(double ratio)>;

// Looks every `poll` whether the volume has gone, which is the board rebooting into its new
// firmware; false when it is still there after `wait`.
bool wait_for_reboot(const std::string& volume, std::chrono::milliseconds wait,
                     std::chrono::milliseconds poll, const RebootProgress& progress);

}  // namespace quarvel::platform
