// The hashing library under sha256.cpp: libcrypto in posix/sha256.cpp, CNG in win32/sha256.cpp.
// Each failure of the library is a panic.
#pragma once

#include "support/sha256.h"

#include <cstddef>

namespace quarvel::sha256_os {

// A hash under way, as the library knows it (an EVP_MD_CTX*, a BCRYPT_HASH_HANDLE).
using Context = void*;

Context create();
void update(Context context, const std::byte* data, std::size_t size);
void finish(Context context, Sha256::Digest& out);
void destroy(Context context) noexcept;

}  // namespace quarvel::sha256_os
