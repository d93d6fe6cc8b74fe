/*
 * Runs each volume probe and the image copy through run_with_limit and turns its layered answer
 * into a ProbeOutcome or CopyOutcome. A failure text from run_with_limit passes through unchanged,
 * an empty answer means the limit ran out, and the inner value is the work's own result. Each
 * worker checks the abandoned flag before it touches the volume.
 */
#include "platform/boards/probes.h"

#include "support/runtime.h"

#include <atomic>
#include <expected>
#include <optional>
#include <utility>

namespace quarvel::platform {

namespace {

// Maps the three layers: a failure text stays an error, an empty optional becomes TimedOut, and
// true or false become Yes or No.
std::expected<ProbeOutcome, std::string> probe_outcome(
    std::expected<std::optional<bool>, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return ProbeOutcome::TimedOut;
  return **answer ? ProbeOutcome::Yes : ProbeOutcome::No;
}

}  // namespace

// The copy uses these codes to accept a volume that vanishes once its bytes are written.
bool is_volume_gone_error(const os::OsError& error) {
  switch (error.code) {
    case os::kErrorFileNotFound:
    case os::kErrorPathNotFound:
    case os::kErrorInvalidHandle:
    case os::kErrorInvalidDrive:
    case os::kErrorWriteProtect:
    case os::kErrorBadNetPath:
    case os::kErrorBadNetName: return true;
    default: return false;
  }
}

std::expected<ProbeOutcome, std::string> probe_volume_present(std::string path,
                                                              std::chrono::milliseconds limit) {
  return probe_outcome(run_with_limit<bool>(limit, [path = std::move(path)](const std::atomic<bool>&) {
    return os::file_attributes(path).has_value();
  }));
}

std::expected<ProbeOutcome, std::string> probe_volume_writable(std::string path,
                                                               std::chrono::milliseconds limit) {
  return probe_outcome(
      run_with_limit<bool>(limit, [path = std::move(path)](const std::atomic<bool>& abandoned) {
        // Checked before the open, so a worker the caller gave up on creates nothing.
        if (abandoned) return false;
        {
          auto file = os::VolumeWriter::open(path, os::FileCreation::CreateAlways);
          if (!file || !file->flush()) return false;
        }  // closed before it is deleted
        // The delete is skipped once abandoned, because the path may then name another volume; the
        // probe still answers true.
        if (!abandoned) (void)os::delete_file(path);
        return true;
      }));
}

std::expected<CopyOutcome, std::string> copy_image_with_timeout(std::vector<std::byte> image,
                                                                std::string destination,
                                                                std::chrono::milliseconds limit) {
  using Answer = std::expected<std::uint64_t, os::OsError>;
  auto answer = run_with_limit<Answer>(
      limit,
      [image = std::move(image),
       destination = std::move(destination)](const std::atomic<bool>& abandoned) -> Answer {
        if (abandoned) return std::unexpected(os::os_error(os::kErrorRequestAborted));
        auto copied =
            os::write_new_file(destination, image, [&](std::uint64_t, std::uint64_t) { return !abandoned; });
        if (!copied) return std::unexpected(copied.error());
        if (abandoned) return *copied;
        auto reopened = os::VolumeWriter::open(destination, os::FileCreation::OpenExisting);
        if (!reopened) {
          // A volume that is gone on reopen means the board took the image, so the byte count
          // stands.
          if (is_volume_gone_error(reopened.error())) return *copied;
          return std::unexpected(reopened.error());
        }
        if (auto flushed = reopened->flush(); !flushed && !is_volume_gone_error(flushed.error()))
          return std::unexpected(flushed.error());
        return *copied;
      });
  // Outer error: no thread. Empty: CopyTimedOut. Inner error: CopyFailed. Otherwise Copied with
  // the byte count.
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto& copied = *answer;
  if (!copied) return CopyTimedOut{};
  if (!*copied) return CopyFailed{std::move(copied->error())};
  return Copied{**copied};
}

}  // namespace quarvel::platform
