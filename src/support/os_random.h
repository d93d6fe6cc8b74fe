// The operating system's cryptographic random source, with its failure reported instead of
// ending the process, so a caller that needs fresh salts and nonces can fail cleanly.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quarvel {

// Fills `out` completely, or answers the failure's text.
std::expected<void, std::string> os_random_bytes(std::span<std::uint8_t> out);

// The shape of a random source, so tests can stand in a failing one.
using RandomSource = std::expected<void, std::string> (*)(std::span<std::uint8_t>);

}  // namespace quarvel
