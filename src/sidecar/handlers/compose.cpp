/*
 * Runs the "uf2.compose" job. It reads the firmware UF2, loads the sealed catalog with the
 * installation key, builds the catalog's wire image, composes that image into the firmware under
 * the request's rules, and writes the result, reporting each phase through a JobChannel. A failure
 * at any step sends one fail event with a code and message and returns. Success logs the output
 * digest and sends a complete event. uf2_compose only packs the payload and shared state into a
 * closure, so the job can run after the request has been answered.
 */
#include "sidecar/handlers/compose.h"

#include "catalog/wire.h"
#include "sidecar/handlers/catalog.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/sha256.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace quarvel::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quarvel_sidecar::handlers::uf2";

}  // namespace

// Several kinds share one code: bad size, bad magic and failed composition all become
// UF2.INVALID_FORMAT, and any Io fault becomes IO.PERMISSION_DENIED whatever its cause. The
// message is the fault's own text.
std::pair<std::string, std::string> uf2_error_code(const uf2::Uf2Error& error) {
  using K = uf2::Uf2Error::Kind;
  std::string code;
  switch (error.kind()) {
    case K::Io: code = "IO.PERMISSION_DENIED"; break;
    case K::BadFileSize:
    case K::BadMagic:
    case K::CompositionFailed: code = "UF2.INVALID_FORMAT"; break;
    case K::IncompatibleFamily: code = "UF2.INCOMPATIBLE_FAMILY"; break;
    case K::OffsetNotAligned: code = "UF2.OFFSET_NOT_ALIGNED"; break;
    case K::OverCapacity: code = "UF2.OVER_CAPACITY"; break;
    case K::Overlap: code = "UF2.OVERLAP"; break;
    case K::MetadataMismatch: code = "UF2.METADATA_MISMATCH"; break;
  }
  return {std::move(code), error.message()};
}

void compose_job(const ComposeJobInput& input, catalog::CatalogKeyStore& keys,
                 const sidecar::OutboundSender& sender) {
  // No registry is passed, so this job is not entered in one; failures are sent in the
  // NotRetriable form.
  sidecar::JobChannel events(input.job_id, sender, nullptr, sidecar::FailureForm::NotRetriable);
  events.phase("validating", true);

  auto firmware_path = host_path(input.firmware_path);
  // A bad firmware path is wrapped as an Io Uf2Error, so a path fault and a read fault produce the
  // same message form under UF2.INVALID_FORMAT.
  auto firmware = firmware_path ? uf2::read_uf2_file(*firmware_path)
                                : std::unexpected(uf2::Uf2Error{uf2::Uf2Error::Io{firmware_path.error()}});
  if (!firmware)
    return events.fail("UF2.INVALID_FORMAT", "cannot read firmware UF2: " + firmware.error().message());

  // Any load fault, including one from the key store, is reported as
  // CATALOG.FORMAT_VERSION_UNSUPPORTED.
  auto entries = load_catalog_with(keys, input.catalog_path);
  if (!entries) {
    return events.fail("CATALOG.FORMAT_VERSION_UNSUPPORTED",
                       "cannot read catalog: " + entries.error().display());
  }
  events.progress("validating", 0.3);

  auto wire = catalog::build_wire_image(*entries);
  if (!wire) {
    // An entry the firmware would read as the end of its list, or a ROM beyond the size field.
    const bool naming = wire.error().kind == catalog::CatalogErrorKind::EntryEndsList;
    return events.fail(naming ? "CATALOG.INVALID_NAME" : "CATALOG.OVER_CAPACITY",
                       "cannot build catalog image: " + wire.error().display());
  }
  entries->clear();  // the ROMs now live in the wire image; do not hold them twice
  events.progress("validating", 0.5);
  events.phase("composing", false);

  // The wire image is handed to the composer as raw bytes, with the family, target address and
  // size limit from the request.
  auto composed = uf2::compose_uf2(*firmware, std::as_bytes(std::span(*wire)), input.rules);
  if (!composed) {
    auto [code, message] = uf2_error_code(composed.error());
    return events.fail(code, std::move(message));
  }
  events.progress("composing", 0.8);
  events.phase("writing", false);

  // The digest and byte size come from the serialized image; block_count is the number of composed
  // blocks.
  const std::vector<std::byte> bytes = uf2::uf2_to_bytes(*composed);
  const std::string digest = sha256_hex(bytes);
  const std::uint64_t block_count = composed->blocks.size();
  const std::uint64_t size_bytes = bytes.size();

  auto output = host_path(input.output_path);
  if (!output) {
    return events.fail(
        "IO.PERMISSION_DENIED",
        "cannot write output UF2: " + uf2::Uf2Error{uf2::Uf2Error::Io{output.error()}}.message());
  }
  // A bare file name has an empty parent and skips this. create_directories reports no error for a
  // directory that already exists.
  if (std::filesystem::path parent = output->parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return events.fail("IO.PERMISSION_DENIED", "cannot create output directory: " + os_error_text(ec));
  }
  if (auto written = uf2::write_uf2_file(*output, *composed); !written)
    return events.fail("IO.PERMISSION_DENIED", "cannot write output UF2: " + written.error().message());

  log::event(log::Level::Info, kTarget, "uf2.compose completed",
             {{"job_id", input.job_id},
              {"output_sha256", digest},
              {"block_count", block_count},
              {"size_bytes", size_bytes}});
  // outputPath echoes the request's text, not the resolved host path.
  events.complete({{"blockCount", block_count},
                   {"outputPath", input.output_path},
                   {"outputSha256", digest},
                   {"sizeBytes", size_bytes}});
}

// The id is taken when the request arrives. The closure ignores its CancelToken and no registry is
// returned, so the job cannot be cancelled.
sidecar::NewJob uf2_compose(Uf2ComposePayload payload, sidecar::JobCounters& counters,
                            std::shared_ptr<catalog::CatalogKeyStore> keys, sidecar::OutboundSender sender) {
  ComposeJobInput input{counters.next_id(sidecar::JobKind::Compose), std::move(payload.firmware_uf2_path),
                        std::move(payload.catalog_path), std::move(payload.output_path),
                        uf2::ComposeRules{payload.rules.family_id, payload.rules.catalog_target_addr,
                                          payload.rules.max_catalog_size}};
  // Copied first, because input, job_id included, is moved into the closure in the same
  // initializer.
  std::string id = input.job_id;
  return {std::move(id),
          [input = std::move(input), keys = std::move(keys), sender = std::move(sender)](CancelToken) {
            compose_job(input, *keys, sender);
          },
          nullptr};
}

}  // namespace quarvel::handlers
