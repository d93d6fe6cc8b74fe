/*
 * Implements the SHA-256 context operations on top of OpenSSL's EVP functions, which are looked up
 * in libcrypto.so.3 the first time a context is created. create gives a context that has already
 * been initialized, update feeds it bytes, finish writes the digest, and destroy frees it.
 */
#include "support/sha256_os.h"

#include "support/loaded_library.h"
#include "support/panic.h"

#include <openssl/evp.h>

namespace quarvel::sha256_os {

namespace {

// libcrypto is opened on the first hash, not linked: relocating it was a third of the page
// faults of start-up, and many sessions hash nothing.
struct Evp {
  decltype(&EVP_MD_CTX_new) ctx_new;
  decltype(&EVP_MD_CTX_free) ctx_free;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_DigestInit_ex) init;
  decltype(&EVP_DigestUpdate) update;
  decltype(&EVP_DigestFinal_ex) final;
};

// Any failure to load libcrypto or to find one of the symbols panics, because there is no other
// way to hash.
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
  // complete reports the first symbol that is missing, checked only after every bind has run.
  if (auto bound = library->complete(); !bound) QV_PANIC(bound.error());
  return evp;
}

const Evp& evp() {
  // A function-local static, so the library is loaded once even if several threads hash at the
  // same time.
  static const Evp table = load_evp();
  return table;
}

EVP_MD_CTX* as_ctx(Context context) {
  return static_cast<EVP_MD_CTX*>(context);
}

}  // namespace

Context create() {
  const Evp& api = evp();
  EVP_MD_CTX* ctx = api.ctx_new();
  if (!ctx) QV_PANIC("EVP_MD_CTX_new failed");
  // EVP_DigestInit_ex returns 1 on success; any other value panics.
  if (!(api.init(ctx, api.sha256(), nullptr) == 1)) QV_PANIC("EVP_DigestInit_ex failed");
  return ctx;
}

void update(Context context, const std::byte* data, std::size_t size) {
  // Empty input skips the library call entirely.
  if (size == 0) return;
  if (!(evp().update(as_ctx(context), data, size) == 1)) QV_PANIC("EVP_DigestUpdate failed");
}

void finish(Context context, Sha256::Digest& out) {
  unsigned int len = 0;
  // The length check turns a digest of the wrong size into a panic instead of a partly filled
  // array.
  if (!(evp().final(as_ctx(context), out.data(), &len) == 1 && len == out.size()))
    QV_PANIC("EVP_DigestFinal_ex failed");
}

void destroy(Context context) noexcept {
  evp().ctx_free(as_ctx(context));
}

}  // namespace quarvel::sha256_os
