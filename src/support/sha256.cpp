/*
 * Streams bytes into a platform hash context kept behind a unique_ptr to State: update feeds the
 * context, and finish reads the digest and then drops the State. After finish, any later update or
 * finish panics, and a moved-from object, whose pointer is now null, panics the same way. The free
 * sha256_hex functions run a one-shot hasher, and hex_lower turns each digest byte into two
 * lowercase digits.
 */
#include "support/sha256.h"

#include "support/panic.h"
#include "support/sha256_os.h"

#include <utility>

namespace quarvel {

struct Sha256::State {
  sha256_os::Context context = sha256_os::create();
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { sha256_os::destroy(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) {
  if (!state_) QV_PANIC("Sha256 used after finish");
  sha256_os::update(state_->context, data.data(), data.size());
}

void Sha256::update(std::string_view data) {
  update(std::as_bytes(std::span(data.data(), data.size())));
}

Sha256::Digest Sha256::finish() {
  if (!state_) QV_PANIC("Sha256 finished twice");
  Digest out{};
  sha256_os::finish(state_->context, out);
  // Dropping the State destroys the context at once, which is what makes a second finish hit the
  // panic above.
  state_.reset();
  return out;
}

std::string Sha256::finish_hex() {
  Digest digest = finish();
  return hex_lower(digest);
}

std::string sha256_hex(std::span<const std::byte> data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish_hex();
}

std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::as_bytes(std::span(data.data(), data.size())));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble picks the first digit and the low nibble the second, so byte 0xa7 gives "a"
    // then "7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace quarvel
