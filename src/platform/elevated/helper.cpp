#include "platform/elevated/helper.h"

#include "fs/fat_layout.h"
#include "fs/format.h"
#include "fs/partition_layout.h"
#include "platform/disks/discovery.h"
#include "platform/disks/storage_rows.h"
#include "platform/elevated/protocol.h"
#include "platform/os/os.h"
#include "platform/platform_error.h"
#include "platform/records.h"
#include "support/ascii_case.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <system_error>

namespace quarvel::platform {

namespace {

using Result = std::expected<void, PlatformError>;

// The client writes its job at once after connecting; a silent pipe is not worth waiting for.
constexpr auto kJobWait = std::chrono::seconds(60);
// Zero sectors go out in writes of this many sectors.
constexpr std::uint64_t kZeroRunSectors = 128;

PlatformError internal(std::string_view what, std::string_view subject, const os::OsError& error) {
  return PlatformError::internal(fmt::format("{} {}: {}", what, subject, error.text()));
}

bool is_fat16(std::string_view fs) {
  return ascii_iequals(fs, "fat16");
}

// "\\.\PhysicalDrive" and a disk number: the only kind of path this helper ever writes to.
bool is_physical_drive_id(std::string_view id) {
  constexpr std::string_view kPrefix = "\\\\.\\PhysicalDrive";
  if (!id.starts_with(kPrefix)) return false;
  auto digits = id.substr(kPrefix.size());
  return !digits.empty() && digits.size() <= 9 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class DriveSectorWriter final : public fs::SectorWriter {
 public:
  explicit DriveSectorWriter(os::DeviceHandle& drive) : drive_(drive) {}

  std::expected<void, fs::FsError> write_sector(
      std::uint64_t lba, std::span<const std::uint8_t, fs::kSectorBytes> bytes) override {
    return write_at(lba, std::as_bytes(std::span<const std::uint8_t>(bytes)));
  }

  std::expected<void, fs::FsError> write_zero_sectors(std::uint64_t lba, std::uint64_t count) override {
    static const std::array<std::byte, kZeroRunSectors * fs::kSectorBytes> kZeros{};
    while (count > 0) {
      auto run = std::min(count, kZeroRunSectors);
      if (auto put = write_at(lba, std::span(kZeros).first(run * fs::kSectorBytes)); !put) return put;
      lba += run;
      count -= run;
    }
    return {};
  }

 private:
  std::expected<void, fs::FsError> write_at(std::uint64_t lba, std::span<const std::byte> bytes) {
    if (auto moved = drive_.seek(lba * fs::kSectorBytes); !moved)
      return std::unexpected(fs::FsError::io(moved.error().text()));
    while (!bytes.empty()) {
      auto put = drive_.write(bytes);
      if (!put) return std::unexpected(fs::FsError::io(put.error().text()));
      if (*put == 0) return std::unexpected(fs::FsError::io("failed to write whole buffer"));
      bytes = bytes.subspan(*put);
    }
    return {};
  }

  os::DeviceHandle& drive_;
};

// The disk the job names, as this process finds it itself: it must be a physical drive, no
// system or boot disk, and exactly the disk (identity and size) the client and the host saw.
std::expected<DiskInfo, PlatformError> target_disk(const ElevatedPrepareJob& job) {
  // The id is not echoed: it is the one value here that came from outside unchecked.
  if (!is_physical_drive_id(job.disk_id))
    return std::unexpected(PlatformError::internal("refusing a disk id that is not a physical drive path"));
  WmiStorageEnumerator enumerator;
  auto snapshot = enumerator.enumerate();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto disks = build_disk_list(*snapshot);
  auto found =
      std::find_if(disks.begin(), disks.end(), [&](const DiskInfo& d) { return d.id == job.disk_id; });
  if (found == disks.end()) return std::unexpected(PlatformError::disk_not_found(job.disk_id));
  if (found->system) return std::unexpected(PlatformError::system_disk_blocked(found->id));
  if (found->identity_hash != job.expected_identity_hash)
    return std::unexpected(
        PlatformError::identity_changed(found->id, job.expected_identity_hash, found->identity_hash));
  if (found->size_bytes != job.disk_size_bytes)
    return std::unexpected(PlatformError::prepare_failed(
        found->id,
        fmt::format("disk size is {} bytes, the job expects {}", found->size_bytes, job.disk_size_bytes)));
  return std::move(*found);
}

Result flush(os::DeviceHandle& drive) {
  if (auto flushed = drive.flush(); !flushed)
    return std::unexpected(PlatformError::internal(fmt::format("flush disk: {}", flushed.error().text())));
  return {};
}

Result verify(const ElevatedPrepareJob& job, os::DeviceHandle& drive) {
  std::vector<fs::PlannedPartition> planned;
  for (const auto& spec : job.specs)
    planned.push_back(
        {spec.size_bytes ? ipc::PartitionSize::bytes(*spec.size_bytes) : ipc::PartitionSize::remaining(),
         is_fat16(spec.fs) ? ipc::FsType::Fat16 : ipc::FsType::Fat32});
  auto layout = fs::compute_partition_layout(job.disk_size_bytes, planned);
  if (!layout)
    return std::unexpected(
        PlatformError::internal(fmt::format("verify layout: {}", layout.error().message())));
  for (std::size_t i = 0; i < std::min(job.specs.size(), layout->size()); ++i) {
    auto start = (*layout)[i].start_lba;
    if (auto moved = drive.seek(std::uint64_t{start} * fs::kSectorBytes); !moved)
      return std::unexpected(PlatformError::internal(fmt::format("verify seek: {}", moved.error().text())));
    std::array<std::byte, fs::kSectorBytes> sector{};
    std::size_t filled = 0;
    while (filled < sector.size()) {
      auto got = drive.read(std::span(sector).subspan(filled));
      if (!got)
        return std::unexpected(PlatformError::internal(fmt::format("verify read: {}", got.error().text())));
      if (*got == 0)
        return std::unexpected(PlatformError::internal("verify read: failed to fill whole buffer"));
      filled += *got;
    }
    auto boot = fs::parse_boot_sector(std::span<const std::byte>(sector));
    if (!boot)
      return std::unexpected(PlatformError::prepare_failed(
          job.disk_id, fmt::format("partition at LBA {} has no valid BPB", start)));
    std::string_view expected = is_fat16(job.specs[i].fs) ? "FAT16" : "FAT32";
    auto found = fs::boot_sector_fs_type(*boot);
    if (found.find(expected) == std::string::npos)
      return std::unexpected(PlatformError::prepare_failed(
          job.disk_id, fmt::format("partition at LBA {} is {}, expected {}", start, found, expected)));
  }
  return {};
}

// Writes one phase line; a line that cannot be written means the client has gone.
using SendPhase = std::function<Result(std::string_view)>;

Result prepare(const ElevatedPrepareJob& job, const SendPhase& phase) {
  auto disk = target_disk(job);
  if (!disk) return std::unexpected(std::move(disk.error()));

  if (auto sent = phase("locking"); !sent) return sent;
  // The card's volumes as this process finds them on the disk itself, never letters it was
  // sent. Each stays locked and dismounted (its handle open) until the disk has been rescanned,
  // so nothing mounts or writes the card while it is being formatted.
  std::vector<os::DeviceHandle> volumes;
  for (const auto& letter : volume_letters_of(disk->partitions)) {
    auto path = fmt::format("\\\\.\\{}:", letter);
    auto volume = os::DeviceHandle::open(path, os::DeviceAccess::ReadWrite);
    if (!volume) return std::unexpected(internal("open volume", path, volume.error()));
    if (auto locked = volume->control(os::DeviceControl::LockVolume); !locked)
      return std::unexpected(internal("lock volume", path, locked.error()));
    if (auto dismounted = volume->control(os::DeviceControl::DismountVolume); !dismounted)
      return std::unexpected(internal("dismount", path, dismounted.error()));
    volumes.push_back(std::move(*volume));
  }

  if (auto sent = phase("formatting"); !sent) return sent;
  auto drive = os::DeviceHandle::open(job.disk_id, os::DeviceAccess::ReadWrite);
  if (!drive) return std::unexpected(internal("CreateFileW", job.disk_id, drive.error()));
  std::vector<fs::FormatPartitionSpec> specs;
  for (const auto& spec : job.specs)
    specs.push_back(
        {spec.size_bytes ? ipc::PartitionSize::bytes(*spec.size_bytes) : ipc::PartitionSize::remaining(),
         spec.cluster_bytes, is_fat16(spec.fs) ? ipc::FsType::Fat16 : ipc::FsType::Fat32, spec.label});
  DriveSectorWriter writer(*drive);
  if (auto formatted = fs::format_partitions(job.disk_size_bytes, specs, job.volume_id_base, writer);
      !formatted)
    return std::unexpected(PlatformError::prepare_failed(job.disk_id, formatted.error().message()));
  // What is verified, and what "done" reports, must be on the card, not in a cache.
  if (auto flushed = flush(*drive); !flushed) return flushed;

  if (auto sent = phase("verifying"); !sent) return sent;
  if (auto verified = verify(job, *drive); !verified) return verified;
  if (auto flushed = flush(*drive); !flushed) return flushed;

  if (auto rescanned = drive->control(os::DeviceControl::UpdateProperties); !rescanned)
    return std::unexpected(PlatformError::internal(fmt::format("rescan disk: {}", rescanned.error().text())));
  volumes.clear();
  return {};
}

}  // namespace

Result run_elevated_worker(std::string_view pipe_name) {
  auto pipe = os::PipeConnection::connect(pipe_name);
  if (!pipe) return std::unexpected(internal("connect pipe", pipe_name, pipe.error()));
  // Serve only the process that started this helper: another process that made a pipe of this
  // name gets no line and no work.
  auto server = pipe->peer_process_id();
  auto parent = os::parent_process_id();
  if (!server || !parent || *server != *parent)
    return std::unexpected(PlatformError::internal(
        fmt::format("pipe {} is not served by the process that started this helper", pipe_name)));

  std::optional<os::OsError> read_error;
  ElevatedLineReader reader(
      [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::error_code> {
        auto got = pipe->read(std::span(buffer, size), kJobWait);
        if (got) return *got;
        read_error = got.error();
        return std::unexpected(std::error_code(static_cast<int>(got.error().code), std::system_category()));
      });
  auto line = reader.next(BlankLines::Keep);
  if (!line)
    return std::unexpected(
        PlatformError::internal(fmt::format("read job: {}", read_error ? read_error->text() : line.error())));
  auto job = parse_elevated_job(*line);
  if (!job) return std::unexpected(PlatformError::internal(fmt::format("parse job: {}", job.error())));

  // A line that cannot be written means the client has given up on this job: the work stops
  // before its next device step, so nothing touches the card once the client has let it go.
  auto send = [&](const ElevatedEvent& event) -> Result {
    if (auto sent = pipe->write_all(serialize_elevated_event(event) + "\n"); !sent)
      return std::unexpected(PlatformError::internal(fmt::format("send event: {}", sent.error().text())));
    return {};
  };
  auto done = prepare(*job, [&](std::string_view phase) {
    return send(ElevatedEvent{ElevatedEvent::Phase{std::string(phase)}});
  });
  if (!done) {
    (void)send(ElevatedEvent{ElevatedEvent::Failed{done.error().code(), done.error().display()}});
    return done;
  }
  return send(ElevatedEvent{ElevatedEvent::Done{}});
}

std::expected<void, std::string> run_elevated_helper(const std::vector<std::string>& args) {
  auto pipe = std::find(args.begin(), args.end(), "--pipe");
  if (pipe == args.end() || std::next(pipe) == args.end())
    return std::unexpected(PlatformError::internal("--elevated requires --pipe <name>").display());
  if (auto done = run_elevated_worker(*std::next(pipe)); !done)
    return std::unexpected(done.error().display());
  return {};
}

}  // namespace quarvel::platform
