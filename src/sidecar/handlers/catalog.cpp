/*
 * Answers the catalog methods: describing a sealed catalog, writing one from ROM files, rebuilding
 * one from an existing catalog's entries plus new files, sealing a packed wire image, and
 * inferring or validating a single ROM. Paths from the host go through host_path, and the
 * installation key is fetched from the CatalogKeyStore only once a step needs it. Every write ends
 * in save_checked, which checks the entries, then the output path, then the key, before the
 * caller's save runs. The reply code depends on the failing step: a source read answers
 * IO.PERMISSION_DENIED, an unopenable catalog CATALOG.FORMAT_VERSION_UNSUPPORTED, a bad source
 * index CATALOG.ENTRY_NOT_FOUND.
 */
#include "sidecar/handlers/catalog.h"

#include "catalog/infer.h"
#include "catalog/sealed.h"
#include "catalog/validate.h"
#include "support/file_read.h"
#include "support/sha256.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarvel::handlers {

namespace {

using catalog::CatalogError;
using catalog::CatalogErrorKind;
using catalog::RomEntry;
using nlohmann::json;

// Validation of a single ROM: the firmware's largest catalog region.
constexpr std::uint64_t kValidateRomCapacity = 4194304;

// A save refused because an entry would end the firmware's list is a naming fault of that entry,
// whatever step found it; every other save failure answers with the method's own code.
std::unexpected<ipc::ErrorPayload> save_failure(std::string_view prefix, const CatalogError& error) {
  // This fault answers CATALOG.INVALID_NAME with the error's own text only; the prefix applies
  // just to the IO.PERMISSION_DENIED answer, key failures included.
  if (error.kind == CatalogErrorKind::EntryEndsList)
    return error_reply("CATALOG.INVALID_NAME", error.display());
  return error_reply("IO.PERMISSION_DENIED", fmt::format("{}{}", prefix, error.display()));
}

// Any failure to open the source catalog answers this one code, whether the path, the key or the
// file's content was at fault.
std::unexpected<ipc::ErrorPayload> source_failure(const CatalogError& error) {
  return error_reply("CATALOG.FORMAT_VERSION_UNSUPPORTED",
                     fmt::format("failed to read source catalog: {}", error.display()));
}

CatalogError key_error(std::string text) {
  return CatalogError{CatalogErrorKind::KeyUnavailable, std::move(text)};
}

// `save(path, key)` writes the entries once they, the path and the key are found good.
template <class Rom, class Save>
catalog::CatalogResult<void> save_checked(catalog::CatalogKeyStore& keys,
                                          std::span<const catalog::BasicRomEntry<Rom>> entries,
                                          std::string_view output_path, Save save) {
  // Entries the firmware could not read back are refused before the key or the path matter.
  if (auto checked = catalog::check_wire_entries(entries); !checked) return checked;
  // The path is checked before the key, so a bad output path is reported as Io even when no key
  // could be had.
  auto path = host_path(output_path);
  if (!path) return std::unexpected(CatalogError{CatalogErrorKind::Io, path.error()});
  auto key = keys.key();
  if (!key) return std::unexpected(key_error(std::move(key.error())));
  return save(*path, *key);
}

catalog::CatalogResult<void> save_with(catalog::CatalogKeyStore& keys, std::span<const RomEntry> entries,
                                       std::string_view output_path) {
  return save_checked(keys, entries, output_path,
                      [&](const std::filesystem::path& path, const catalog::CatalogKey& key) {
                        return catalog::save_catalog_file(entries, path, key);
                      });
}

std::expected<std::vector<std::uint8_t>, std::string> read_host_file(std::string_view path_text,
                                                                     std::uint64_t limit) {
  auto path = host_path(path_text);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_regular_file(*path, limit);
}

// The SHA-256 of the bytes, stored as the entry's digest and reported in lower-case hex.
std::array<std::uint8_t, 32> digest_of(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(std::as_bytes(bytes));
  return hash.finish();
}

// The position is the entry's zero-based index in the host's list, e.g. "entry 0: cannot read ROM
// file ...".
std::string rom_read_failure(const EntryPayload& payload, std::size_t position, std::string_view error) {
  return fmt::format("entry {}: cannot read ROM file \"{}\": {}", position, payload.source_rom_path, error);
}

// The host's description of an entry, without its ROM.
template <class Rom>
catalog::BasicRomEntry<Rom> entry_fields(const EntryPayload& payload) {
  catalog::BasicRomEntry<Rom> entry;
  entry.name = payload.name;
  entry.mapper = payload.mapper;
  // An entry the host sent without a generation is stored as Unknown.
  entry.msx_gen = payload.msx_gen.value_or(catalog::MsxGen::Unknown);
  entry.homebrew = payload.flags.homebrew;
  entry.bios = payload.flags.bios;
  entry.mapper_confidence = payload.mapper_confidence;
  entry.source_path = utf8_path(payload.source_rom_path);
  return entry;
}

// A ROM read from its file, described by the host's entry.
std::expected<RomEntry, std::string> entry_from_file(const EntryPayload& payload, std::size_t position) {
  auto rom = read_host_file(payload.source_rom_path, kMaxRomFileBytes);
  if (!rom) return std::unexpected(rom_read_failure(payload, position, rom.error()));
  RomEntry entry = entry_fields<std::vector<std::uint8_t>>(payload);
  // The digest is taken before the bytes are moved into the entry, since the moved-from vector no
  // longer holds them.
  entry.sha256 = digest_of(*rom);
  entry.rom = std::move(*rom);
  return entry;
}

// The ROM files' total size as far as it can be seen now, to size one buffer for them all.
std::uint64_t rom_bytes_hint(std::span<const EntryPayload> entries) {
  // Only a sizing hint: paths that fail host_path or whose size cannot be read add nothing, and
  // each file counts at most kMaxRomFileBytes. For files of 32768 and 16384 bytes plus one missing
  // file, the hint is 49152.
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    auto path = host_path(entry.source_rom_path);
    if (!path) continue;
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(*path, ec);
    if (!ec) total += std::min(size, kMaxRomFileBytes);
  }
  return total;
}

// A source entry's ROM, digest and path under the host's new descriptive fields.
RomEntry entry_from_source(const ResaveEntryPayload& payload, const RomEntry& source) {
  RomEntry entry;
  entry.name = payload.name;
  entry.mapper = payload.mapper;
  entry.msx_gen = payload.msx_gen.value_or(catalog::MsxGen::Unknown);
  entry.homebrew = payload.flags.homebrew;
  entry.bios = payload.flags.bios;
  entry.mapper_confidence = payload.mapper_confidence;
  entry.sha256 = source.sha256;
  // The ROM is copied from the source, so two requested entries may name the same source index.
  entry.rom = source.rom;
  entry.source_path = source.source_path;
  return entry;
}

json inference_json(const catalog::MapperInference& inference) {
  // A missing detection source or mapper becomes JSON null rather than being left out.
  return {
      {"confidence", catalog::confidence_json(inference.confidence)},
      {"detectionSource", inference.detection_source
                              ? json(catalog::detection_source_json(*inference.detection_source))
                              : json(nullptr)},
      {"mapper", inference.mapper ? json(catalog::mapper_name(*inference.mapper)) : json(nullptr)},
  };
}

// The end of the three methods that write a catalog: save, then answer {} or the save's fault.
Reply save_and_answer(catalog::CatalogKeyStore& keys, std::span<const RomEntry> entries,
                      std::string_view output_path, std::string_view failure_prefix) {
  // Entries are checked and saved through save_checked; the reply is an empty object on success.
  if (auto saved = save_with(keys, entries, output_path); !saved)
    return save_failure(failure_prefix, saved.error());
  return json::object();
}

}  // namespace

// Worked cases: "C:\roms\game.rom" gives "game"; "a/b/" gives "b", since the empty last part is
// skipped; "dir/.hidden" keeps ".hidden" because a leading dot is not an extension;
// "archive.tar.gz" gives "archive.tar"; "", "..", "C:" and "C:\" give nothing.
std::optional<std::string> file_stem(std::string_view path) {
  // The last component that is not empty and not ".": trailing separators and "." name nothing.
  std::string_view last;
  std::size_t components = 0;
  std::size_t at = 0;
  // Running to the position equal to the size visits the text after the last separator; an empty
  // path makes one pass with an empty part.
  while (at <= path.size()) {
    std::size_t end = path.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      last = part;
      ++components;
    }
    at = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  // A bare drive ("C:") is a root, not a file.
  bool drive = components == 1 && last.size() == 2 && last[1] == ':' &&
               ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'));
  if (drive) return std::nullopt;
  std::size_t dot = last.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? last : last.substr(0, dot);
  // A stem that is not valid UTF-8 is treated as no stem.
  if (!is_valid_utf8(stem)) return std::nullopt;
  return std::string(stem);
}

namespace {

template <class Rom>
json describe_entries(std::span<const catalog::BasicRomEntry<Rom>> entries) {
  // Works over both owned entries and views, so catalog_parse describes a catalog without copying
  // its ROMs; "index" is the entry's position in the catalog.
  json list = json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    list.push_back({
        {"flags", {{"bios", entry.bios}, {"homebrew", entry.homebrew}}},
        {"index", i},
        {"mapper", catalog::mapper_name(entry.mapper)},
        {"mapperConfidence", entry.mapper_confidence ? json(*entry.mapper_confidence) : json(nullptr)},
        {"msxGen", catalog::msx_gen_name(entry.msx_gen)},
        {"name", entry.name},
        {"paddedSizeBytes", catalog::padded_rom_size(entry.rom.size())},
        {"sha256", hex_lower(entry.sha256)},
        {"sizeBytes", entry.rom.size()},
        {"sourcePath", entry.source_path ? json(path_utf8(*entry.source_path)) : json(nullptr)},
    });
  }
  return {{"entries", std::move(list)}, {"totalPackedSize", catalog::packed_wire_size(entries)}};
}

// A sealed catalog the host names, opened with the installation's key by `load`.
template <class Load>
auto load_with(catalog::CatalogKeyStore& keys, std::string_view host_path_text, Load load)
    -> decltype(load(std::filesystem::path{}, *keys.key())) {
  // The same order as save_checked: a bad path fails before the key store is asked.
  auto path = host_path(host_path_text);
  if (!path) return std::unexpected(CatalogError{CatalogErrorKind::Io, path.error()});
  auto key = keys.key();
  if (!key) return std::unexpected(key_error(std::move(key.error())));
  return load(*path, *key);
}

}  // namespace

json catalog_to_json(std::span<const RomEntry> entries) {
  return describe_entries(entries);
}

catalog::CatalogResult<std::vector<RomEntry>> load_catalog_with(catalog::CatalogKeyStore& keys,
                                                                std::string_view host_path_text) {
  return load_with(keys, host_path_text, catalog::load_catalog_file);
}

// Every failure here, including a bad path or an unavailable key, answers
// CATALOG.FORMAT_VERSION_UNSUPPORTED.
Reply catalog_parse(const CatalogParsePayload& payload, catalog::CatalogKeyStore& keys) {
  // The answer describes the ROMs without them: they stay in the opened file.
  auto view = load_with(keys, payload.catalog_path, catalog::load_catalog_view);
  if (!view) {
    return error_reply("CATALOG.FORMAT_VERSION_UNSUPPORTED",
                       fmt::format("failed to parse catalog: {}", view.error().display()));
  }
  return describe_entries(std::span<const catalog::RomEntryView>(view->entries));
}

Reply catalog_write(const CatalogWritePayload& payload, catalog::CatalogKeyStore& keys) {
  // Every ROM is read straight into the catalog file's buffer.
  const auto& wanted = payload.catalog.entries;
  // The builder is sized from the entry count and the hint; the hint need not match the bytes
  // finally read.
  catalog::CatalogFileBuilder builder(wanted.size(), rom_bytes_hint(wanted));
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    auto added = builder.add(entry_fields<std::span<const std::uint8_t>>(wanted[k]),
                             [&](std::vector<std::uint8_t>& out) -> std::expected<void, std::string> {
                               auto path = host_path(wanted[k].source_rom_path);
                               if (!path) return std::unexpected(std::move(path.error()));
                               return append_regular_file(*path, kMaxRomFileBytes, out);
                             });
    // The first unreadable ROM ends the method; nothing is saved and the reply names that entry's
    // position.
    if (!added) return error_reply("IO.PERMISSION_DENIED", rom_read_failure(wanted[k], k, added.error()));
  }
  // The entries are checked only after every ROM has been read, so a read failure is reported
  // ahead of a naming fault.
  auto saved = save_checked(keys, builder.entries(), payload.output_path,
                            [&](const std::filesystem::path& path, const catalog::CatalogKey& key) {
                              return builder.save(path, key);
                            });
  if (!saved) return save_failure("catalog.write failed: ", saved.error());
  return json::object();
}

Reply catalog_resave(const CatalogResavePayload& payload, catalog::CatalogKeyStore& keys) {
  auto source = load_catalog_with(keys, payload.source_catalog_path);
  if (!source) return source_failure(source.error());
  std::vector<RomEntry> entries;
  entries.reserve(payload.entries.size());
  for (std::size_t k = 0; k < payload.entries.size(); ++k) {
    const auto& wanted = payload.entries[k];
    // For a source of 3 entries, index 3 is refused; the first bad index stops the method before
    // anything is saved.
    if (wanted.index >= source->size()) {
      return error_reply("CATALOG.ENTRY_NOT_FOUND",
                         fmt::format("entry {}: source index {} out of range (catalog has {} entries)", k,
                                     wanted.index, source->size()));
    }
    entries.push_back(entry_from_source(wanted, (*source)[wanted.index]));
  }
  return save_and_answer(keys, entries, payload.output_path, "catalog.resave failed: ");
}

Reply catalog_merge(const CatalogMergePayload& payload, catalog::CatalogKeyStore& keys) {
  // A source catalog is opened only when the host names one.
  std::optional<std::vector<RomEntry>> source;
  if (payload.source_catalog_path) {
    auto loaded = load_catalog_with(keys, *payload.source_catalog_path);
    if (!loaded) return source_failure(loaded.error());
    source = std::move(*loaded);
  }
  std::vector<RomEntry> entries;
  entries.reserve(payload.entries.size());
  for (std::size_t k = 0; k < payload.entries.size(); ++k) {
    // An entry is either a reference into the source catalog, taking its ROM and digest from
    // there, or a new ROM file to read; a reference with no source catalog is refused.
    if (const auto* existing = std::get_if<ResaveEntryPayload>(&payload.entries[k])) {
      if (!source || existing->index >= source->size()) {
        return error_reply("CATALOG.ENTRY_NOT_FOUND",
                           fmt::format("entry {}: source index {} out of range or no source catalog provided",
                                       k, existing->index));
      }
      entries.push_back(entry_from_source(*existing, (*source)[existing->index]));
    } else {
      auto entry = entry_from_file(std::get<EntryPayload>(payload.entries[k]), k);
      if (!entry) return error_reply("IO.PERMISSION_DENIED", std::move(entry.error()));
      entries.push_back(std::move(*entry));
    }
  }
  return save_and_answer(keys, entries, payload.output_path, "catalog.merge failed: ");
}

Reply catalog_pack_wire(const CatalogPackWirePayload& payload, catalog::CatalogKeyStore& keys) {
  // The .cat image is read under the same size limit as a single ROM file.
  auto image = read_host_file(payload.cat_path, kMaxRomFileBytes);
  if (!image)
    return error_reply("IO.PERMISSION_DENIED", fmt::format("cannot read .cat file: {}", image.error()));
  auto entries = catalog::parse_wire_image(*image);
  if (!entries) {
    return error_reply("CATALOG.FORMAT_VERSION_UNSUPPORTED",
                       fmt::format("invalid wire format: {}", entries.error().display()));
  }
  // The parsed entries are saved as a sealed catalog and then described in the reply's "summary".
  if (auto saved = save_with(keys, *entries, payload.output_path); !saved)
    return save_failure("write failed: ", saved.error());
  return json{{"summary", catalog_to_json(*entries)}};
}

Reply catalog_infer_mapper(const RomPathPayload& payload) {
  auto rom = read_host_file(payload.rom_path, kMaxRomFileBytes);
  if (!rom) return error_reply("IO.PERMISSION_DENIED", fmt::format("cannot read ROM: {}", rom.error()));
  // With no usable stem, inference runs on the bytes alone.
  auto stem = file_stem(payload.rom_path);
  return inference_json(catalog::infer_mapper(*rom, stem));
}

Reply catalog_validate_rom(const RomPathPayload& payload) {
  auto rom = read_host_file(payload.rom_path, kMaxRomFileBytes);
  if (!rom) return error_reply("IO.PERMISSION_DENIED", fmt::format("cannot read ROM: {}", rom.error()));
  auto stem = file_stem(payload.rom_path);
  auto inference = catalog::infer_mapper(*rom, stem);
  std::optional<catalog::MsxGen> gen;
  // The generation comes only from the file name, and only when a stem exists.
  if (stem) gen = catalog::msx_gen_from_file_name(*stem);

  RomEntry entry;
  // Without a stem the entry is named "unknown"; without an inferred mapper it is checked as
  // Generic8.
  entry.name = stem.value_or("unknown");
  entry.mapper = inference.mapper.value_or(catalog::Mapper::Generic8);
  entry.msx_gen = gen.value_or(catalog::MsxGen::Unknown);
  entry.sha256 = digest_of(*rom);
  entry.source_path = utf8_path(payload.rom_path);
  // The size is taken before the bytes move into the entry.
  const std::uint64_t size = rom->size();
  entry.rom = std::move(*rom);
  // The ROM is validated as a one-entry catalog against the 4 MiB region.
  auto issues = catalog::validate_catalog(std::span(&entry, 1), kValidateRomCapacity);

  json result = inference_json(inference);
  result["issues"] = issues ? catalog::catalog_issues_to_json(*issues) : json::array();
  result["msxGen"] = gen ? json(catalog::msx_gen_name(*gen)) : json(nullptr);
  // Warnings leave "ok" true; only an issue of Error severity makes it false.
  result["ok"] =
      !issues || std::none_of(issues->begin(), issues->end(), [](const catalog::CatalogIssue& issue) {
        return issue.severity == catalog::IssueSeverity::Error;
      });
  result["sha256"] = hex_lower(entry.sha256);
  result["sizeBytes"] = size;
  return result;
}

}  // namespace quarvel::handlers
