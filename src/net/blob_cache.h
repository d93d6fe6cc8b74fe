// Upkeep of the blob folder: trimming finished blobs to a byte budget and emptying it. Both walk
// one folder level only and touch regular files only: folders, links and anything else that was
// put there are never counted or deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quarvel::net {

// Deletes the oldest finished blobs until the rest fit in `max_bytes`; partial downloads
// (".part") never count and are never touched, so a running download is not disturbed. A file
// that cannot be deleted is passed over. A missing folder frees 0. The error is the listing's.
std::expected<std::uint64_t, std::string> prune_blob_cache(const std::filesystem::path& blob_dir,
                                                           std::uint64_t max_bytes);

// Deletes every regular file, partial downloads included, and answers the bytes removed. A file
// that cannot be deleted is passed over; a listing failure stops the walk (files already deleted
// stay deleted).
std::expected<std::uint64_t, std::string> clear_blob_cache(const std::filesystem::path& blob_dir);

}  // namespace quarvel::net
