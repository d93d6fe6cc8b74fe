// SHA-256 of bytes, whole or streamed. Digests are written as 64 lowercase hexadecimal digits.
// The backend is the platform's fastest at hand: libcrypto (CPU SHA instructions) on Linux, CNG on
// Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarvel {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> data);
  void update(std::string_view data);
  // Ends the computation; the object may then only be destroyed or assigned.
  Digest finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::span<const std::byte> data);
std::string sha256_hex(std::string_view data);

// Lowercase hexadecimal digits of the bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace quarvel
