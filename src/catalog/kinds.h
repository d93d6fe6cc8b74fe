// The vocabulary of an MSX ROM image: its memory mapper, the MSX generation it is made for, and
// how sure an inference of its mapper is and what that inference rests on.
#pragma once

#include "ipc/payload_values.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarvel::catalog {

// Declaration order is id order: the id is the byte stored in entries, wire images and files.
enum class Mapper : std::uint8_t {
  Generic8,
  Generic16,
  Konami5,
  Konami4,
  Ascii8,
  Ascii16,
  GameMaster2,
  FmPac,
  Ascii16Ex,
  RType,
  NextorRam,
  Disk,
  Plain0000,
  Plain4000,
  Plain8000,
  Neo16,
  Neo8,
  KonamiUltimate,
};
inline constexpr std::size_t kMapperCount = 18;

// The generation byte is the value: what entries and wire images hold.
enum class MsxGen : std::uint8_t { Msx1 = 0, Msx2 = 1, Msx2Plus = 2, TurboR = 3, Unknown = 255 };
inline constexpr std::size_t kMsxGenCount = 5;

enum class MapperConfidence : std::uint8_t { High, Medium, Low, Unknown };

enum class DetectionSource : std::uint8_t { KnownRomSha, HeaderSignature, ContentHeuristic, FilenameSuffix };

struct MapperInference {
  std::optional<Mapper> mapper;
  std::optional<DetectionSource> detection_source;  // present exactly when `mapper` is
  MapperConfidence confidence = MapperConfidence::Unknown;

  friend bool operator==(const MapperInference&, const MapperInference&) = default;
};

// Lower-case tokens that name the mappers in file names, in id order.
inline constexpr std::array<std::string_view, kMapperCount> kMapperTokens = {
    "generic8",    "generic16", "konami5",   "konami4", "ascii8",     "ascii16",
    "gamemaster2", "fmpac",     "ascii16ex", "rtype",   "nextor_ram", "disk",
    "plain0000",   "plain4000", "plain8000", "neo16",   "neo8",       "konamiultimate",
};

// ---- Names ----------------------------------------------------------------------------------

std::string_view mapper_name(Mapper mapper);
std::string_view msx_gen_name(MsxGen gen);
std::string_view confidence_name(MapperConfidence confidence);   // "High"
std::string_view confidence_json(MapperConfidence confidence);   // "high"
std::string_view detection_source_json(DetectionSource source);  // "headerSignature"

// ---- Ids and indexes ------------------------------------------------------------------------

// A mapper byte 0..17, or nothing.
std::optional<Mapper> mapper_from_id(std::uint32_t id);
// A generation byte 0, 1, 2, 3 or 255, or nothing.
std::optional<MsxGen> msx_gen_from_byte(std::uint32_t byte);
// The declaration index (0..4) of a generation, and back; Unknown is index 4.
std::uint8_t msx_gen_index(MsxGen gen);
std::optional<MsxGen> msx_gen_from_index(std::uint32_t index);

// ---- JSON readers ---------------------------------------------------------------------------

inline constexpr auto kMapperSpec = ipc::enumeration<Mapper>({
    {"Generic8", Mapper::Generic8},
    {"Generic16", Mapper::Generic16},
    {"Konami5", Mapper::Konami5},
    {"Konami4", Mapper::Konami4},
    {"Ascii8", Mapper::Ascii8},
    {"Ascii16", Mapper::Ascii16},
    {"GameMaster2", Mapper::GameMaster2},
    {"FmPac", Mapper::FmPac},
    {"Ascii16Ex", Mapper::Ascii16Ex},
    {"RType", Mapper::RType},
    {"NextorRam", Mapper::NextorRam},
    {"Disk", Mapper::Disk},
    {"Plain0000", Mapper::Plain0000},
    {"Plain4000", Mapper::Plain4000},
    {"Plain8000", Mapper::Plain8000},
    {"Neo16", Mapper::Neo16},
    {"Neo8", Mapper::Neo8},
    {"KonamiUltimate", Mapper::KonamiUltimate},
});
static_assert(kMapperSpec.names.size() == kMapperCount);

inline constexpr auto kMsxGenSpec = ipc::enumeration<MsxGen>({
    {"Msx1", MsxGen::Msx1},
    {"Msx2", MsxGen::Msx2},
    {"Msx2Plus", MsxGen::Msx2Plus},
    {"TurboR", MsxGen::TurboR},
    {"Unknown", MsxGen::Unknown},
});
static_assert(kMsxGenSpec.names.size() == kMsxGenCount);

// Inside a "catalog.merge" entry the one-entry map form also takes an empty map as its value.
inline constexpr auto kMergeMapperSpec = kMapperSpec.with_unit(ipc::UnitForm::NullOrEmptyMap);
inline constexpr auto kMergeMsxGenSpec = kMsxGenSpec.with_unit(ipc::UnitForm::NullOrEmptyMap);

// A mapper is required wherever it is read, so null is refused like any non-string non-map.
ipc::Decoded<Mapper> mapper_from_value(const nlohmann::json& value);
// null gives no generation.
ipc::Decoded<std::optional<MsxGen>> msx_gen_from_value(const nlohmann::json& value);
ipc::Decoded<Mapper> merge_mapper_from_value(const nlohmann::json& value);
ipc::Decoded<std::optional<MsxGen>> merge_msx_gen_from_value(const nlohmann::json& value);

}  // namespace quarvel::catalog
