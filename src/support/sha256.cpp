#include "support/sha256.h"

#include "support/panic.h"

#ifdef _WIN32
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>
#else
#include "support/loaded_library.h"

#include <openssl/evp.h>
#endif

#include <utility>

namespace quarvel {

#ifdef _WIN32

// One CNG algorithm provider for the process; hash objects are cheap to make from it.
namespace {
BCRYPT_ALG_HANDLE sha256_provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) QV_PANIC("BCryptOpenAlgorithmProvider(SHA256) failed");
    return handle;
  }();
  return provider;
}
}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  State() {
    NTSTATUS status = BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) QV_PANIC("BCryptCreateHash failed");
  }
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
  void update(const std::byte* data, std::size_t size) {
    // BCryptHashData takes a ULONG length: feed very large spans in pieces.
    while (size > 0) {
      ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
      NTSTATUS status =
          BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data)), chunk, 0);
      if (!BCRYPT_SUCCESS(status)) QV_PANIC("BCryptHashData failed");
      data += chunk;
      size -= chunk;
    }
  }
  void finish(Digest& out) {
    NTSTATUS status = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
    if (!BCRYPT_SUCCESS(status)) QV_PANIC("BCryptFinishHash failed");
  }
};

#else

// libcrypto is opened on the first hash, not linked: relocating it was a third of the page
// faults of start-up, and many sessions hash nothing.
namespace {
struct Evp {
  decltype(&EVP_MD_CTX_new) ctx_new;
  decltype(&EVP_MD_CTX_free) ctx_free;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_DigestInit_ex) init;
  decltype(&EVP_DigestUpdate) update;
  decltype(&EVP_DigestFinal_ex) final;
};

Evp load_evp() {
  auto library = LoadedLibrary::open("libcrypto.so.3");
  if (!library) QV_PANIC(library.error());
  Evp evp{};
  library->bind("EVP_MD_CTX_new", evp.ctx_new);
  library->bind("EVP_MD_CTX_free", evp.ctx_free);
  library->bind("EVP_sha256", evp.sha256);
  library->bind("EVP_DigestInit_ex", evp.init);
  library->bind("EVP_DigestUpdate", evp.update);
  library->bind("EVP_DigestFinal_ex", evp.final);
  if (auto bound = library->complete(); !bound) QV_PANIC(bound.error());
  return evp;
}

const Evp& evp() {
  static const Evp table = load_evp();
  return table;
}
}  // namespace

struct Sha256::State {
  const Evp& api = evp();
  EVP_MD_CTX* ctx = api.ctx_new();
  State() {
    if (!ctx) QV_PANIC("EVP_MD_CTX_new failed");
    if (!(api.init(ctx, api.sha256(), nullptr) == 1)) QV_PANIC("EVP_DigestInit_ex failed");
  }
  ~State() { api.ctx_free(ctx); }
  void update(const std::byte* data, std::size_t size) {
    if (size == 0) return;
    if (!(api.update(ctx, data, size) == 1)) QV_PANIC("EVP_DigestUpdate failed");
  }
  void finish(Digest& out) {
    unsigned int len = 0;
    if (!(api.final(ctx, out.data(), &len) == 1 && len == out.size())) QV_PANIC("EVP_DigestFinal_ex failed");
  }
};

#endif

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) {
  if (!state_) QV_PANIC("Sha256 used after finish");
  state_->update(data.data(), data.size());
}

void Sha256::update(std::string_view data) {
  update(std::as_bytes(std::span(data.data(), data.size())));
}

Sha256::Digest Sha256::finish() {
  if (!state_) QV_PANIC("Sha256 finished twice");
  Digest out{};
  state_->finish(out);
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
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace quarvel
