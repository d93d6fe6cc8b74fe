#include "support/sha256_os.h"

#include "support/panic.h"

#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

namespace quarvel::sha256_os {

namespace {

// One CNG algorithm provider for the process; hash objects are cheap to make from it.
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

Context create() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) QV_PANIC("BCryptCreateHash failed");
  return hash;
}

void update(Context context, const std::byte* data, std::size_t size) {
  // BCryptHashData takes a ULONG length: feed very large spans in pieces.
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    NTSTATUS status =
        BCryptHashData(context, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data)), chunk, 0);
    if (!BCRYPT_SUCCESS(status)) QV_PANIC("BCryptHashData failed");
    data += chunk;
    size -= chunk;
  }
}

void finish(Context context, Sha256::Digest& out) {
  NTSTATUS status = BCryptFinishHash(context, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(status)) QV_PANIC("BCryptFinishHash failed");
}

void destroy(Context context) noexcept {
  if (context) BCryptDestroyHash(context);
}

}  // namespace quarvel::sha256_os
