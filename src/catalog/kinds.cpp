/*
 * Turns the catalog enums into their display names, JSON strings and stored numbers, and reads
 * them back from numbers or JSON through the ipc enumeration specs declared with them. A
 * generation has two numberings: the stored byte (0, 1, 2, 3 or 255) and the declaration index
 * (0..4, with Unknown at 4). The name tables and the sealed body use the index, while entries and
 * wire images use the byte, so msx_gen_index and msx_gen_from_index translate between them.
 */
#include "catalog/kinds.h"

#include "ipc/payload_decoder.h"

namespace quarvel::catalog {

std::string_view mapper_name(Mapper mapper) {
  // The names array is in id order, so the enum value indexes it directly; this holds only for ids
  // below kMapperCount.
  return kMapperSpec.names[static_cast<std::size_t>(mapper)];
}

std::string_view msx_gen_name(MsxGen gen) {
  return kMsxGenSpec.names[msx_gen_index(gen)];
}

std::string_view confidence_name(MapperConfidence confidence) {
  switch (confidence) {
    case MapperConfidence::High: return "High";
    case MapperConfidence::Medium: return "Medium";
    case MapperConfidence::Low: return "Low";
    case MapperConfidence::Unknown: return "Unknown";
  }
  // Reached only for a value outside the four enumerators, which the underlying byte can still
  // hold.
  return "Unknown";
}

std::string_view confidence_json(MapperConfidence confidence) {
  switch (confidence) {
    case MapperConfidence::High: return "high";
    case MapperConfidence::Medium: return "medium";
    case MapperConfidence::Low: return "low";
    case MapperConfidence::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view detection_source_json(DetectionSource source) {
  switch (source) {
    case DetectionSource::KnownRomSha: return "knownRomSha";
    case DetectionSource::HeaderSignature: return "headerSignature";
    case DetectionSource::ContentHeuristic: return "contentHeuristic";
    case DetectionSource::FilenameSuffix: return "filenameSuffix";
  }
  // An out-of-range source is reported as the heuristic one, not refused.
  return "contentHeuristic";
}

std::optional<Mapper> mapper_from_id(std::uint32_t id) {
  if (id >= kMapperCount) return std::nullopt;
  return static_cast<Mapper>(id);
}

std::optional<MsxGen> msx_gen_from_byte(std::uint32_t byte) {
  // For example, 2 gives Msx2Plus, 255 gives Unknown, and 4 gives nothing.
  if (byte <= 3 || byte == 255) return static_cast<MsxGen>(byte);
  return std::nullopt;
}

std::uint8_t msx_gen_index(MsxGen gen) {
  // Unknown's byte 255 maps to index 4; the others keep their byte, so TurboR is 3.
  return gen == MsxGen::Unknown ? 4 : static_cast<std::uint8_t>(gen);
}

std::optional<MsxGen> msx_gen_from_index(std::uint32_t index) {
  if (index >= kMsxGenCount) return std::nullopt;
  return kMsxGenSpec.values[index];
}

// The merge readers below differ only in also taking an empty map as the unit form.
ipc::Decoded<Mapper> mapper_from_value(const nlohmann::json& value) {
  return ipc::enum_from_value(value, kMapperSpec);
}

ipc::Decoded<std::optional<MsxGen>> msx_gen_from_value(const nlohmann::json& value) {
  return ipc::optional_from_value<ipc::enum_reader<kMsxGenSpec>>(value);
}

ipc::Decoded<Mapper> merge_mapper_from_value(const nlohmann::json& value) {
  return ipc::enum_from_value(value, kMergeMapperSpec);
}

ipc::Decoded<std::optional<MsxGen>> merge_msx_gen_from_value(const nlohmann::json& value) {
  return ipc::optional_from_value<ipc::enum_reader<kMergeMsxGenSpec>>(value);
}

}  // namespace quarvel::catalog
