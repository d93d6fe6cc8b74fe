/*
 * Encodes a list of ROM entries into a compact body of varints, length-prefixed texts and bytes
 * and presence-flagged optionals. It then seals that body with XChaCha20-Poly1305 under a key
 * derived with HKDF-SHA256 from the caller's key and a random per-file salt, and reverses both
 * steps on load. The file is a header (magic, version, key id, reserved byte, salt, nonce), which
 * is authenticated as associated data, followed by the ciphertext and its tag. Loads either copy
 * ROMs out of the body or, for a view, keep spans into the opened buffer. CatalogFileBuilder
 * streams ROMs straight into the file buffer, patches each length and digest in afterwards, and
 * seals that same buffer.
 */
#include "catalog/sealed.h"

#include "support/atomic_file.h"
#include "support/file_read.h"
#include "support/little_endian.h"
#include "support/os_error.h"
#include "support/sha256.h"
#include "support/utf8.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace quarvel::catalog {

namespace {

constexpr std::array<std::uint8_t, 8> kSealedMagic = {0xE5, 0x3B, 0x26, 0x43, 0x05, 0xFD, 0x77, 0xC2};
constexpr std::size_t kSaltOffset = 12;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceOffset = 28;
constexpr std::size_t kNonceSize = 24;
static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealedTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kNonceOffset + kNonceSize == kSealedHeaderSize);

// The smallest body entry: empty name, one-byte mapper and generation, two flags, the digest,
// an empty ROM and two absent optionals.
constexpr std::size_t kMinEncodedEntry = 1 + 1 + 1 + 2 + 32 + 1 + 2;

// The library picks its fastest implementations here; it is idempotent and thread-safe.
bool sodium_ready() {
  // The static is initialised once; a negative result means the library could not start, and every
  // later call sees the same cached answer.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Every malformed-body failure is reported under the CorruptBody kind, with the text saying which
// check failed.
CatalogError corrupt(std::string text) {
  return CatalogError{CatalogErrorKind::CorruptBody, std::move(text)};
}

// ---- Body encoding --------------------------------------------------------------------------

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // Seven bits per byte, low group first, high bit set on all but the last. For example, 300
  // becomes 0xAC (0x2C with the high bit set), then 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// The length prefix lets the reader take exactly these bytes back without a terminator.
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_bytes(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void put_optional_text(std::vector<std::uint8_t>& out, const std::optional<std::string>& text) {
  // The presence byte 0 or 1 comes first; optional_text accepts only those two values.
  if (!text) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  put_text(out, *text);
}

// A forward-only cursor over the body. Every read checks the remaining length first, so the cursor
// never passes the end, and any error ends the decode.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> body) : body_(body) {}

  std::size_t remaining() const { return body_.size() - at_; }

  CatalogResult<std::uint8_t> byte() {
    if (at_ >= body_.size()) return std::unexpected(corrupt("Hit the end of buffer, expected more data"));
    return body_[at_++];
  }

  // Seven bits per byte, low group first. `max_bytes` 10 for 64-bit values (the last may only be
  // 0 or 1), 5 for 32-bit ones (the last at most 15).
  CatalogResult<std::uint64_t> varint(int max_bytes, std::uint8_t last_max) {
    std::uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      // The last allowed byte may carry only the bits the type has left: for u32, 4 groups give 28
      // bits, so the fifth byte may hold at most 15; for u64, 9 groups give 63 bits, so the tenth
      // byte may hold at most 1. A last byte with its high bit set also exceeds these bounds, so
      // it ends in the error below.
      if (i == max_bytes - 1 && *b > last_max) break;
      value |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
      if ((*b & 0x80) == 0) return value;
    }
    return std::unexpected(corrupt("variable-length integer did not terminate within its byte limit"));
  }
  CatalogResult<std::uint64_t> u64() { return varint(10, 1); }
  CatalogResult<std::uint32_t> u32() {
    auto v = varint(5, 15);
    if (!v) return std::unexpected(v.error());
    // The byte limit and last-byte bound keep the value within 32 bits, so the cast drops nothing.
    return static_cast<std::uint32_t>(*v);
  }

  CatalogResult<bool> flag() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(corrupt("Found a bool that wasn't 0 or 1"));
    return *b == 1;
  }

  // A length checked against what is left before anything is allocated for it.
  CatalogResult<std::span<const std::uint8_t>> bytes() {
    auto length = u64();
    if (!length) return std::unexpected(length.error());
    return take(*length);
  }

  CatalogResult<std::span<const std::uint8_t>> take(std::uint64_t length) {
    // The returned span points into the body; nothing is copied, and an oversized length fails
    // before any allocation.
    if (length > remaining()) return std::unexpected(corrupt("Hit the end of buffer, expected more data"));
    auto out = body_.subspan(at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return out;
  }

  CatalogResult<std::string> text() {
    auto raw = bytes();
    if (!raw) return std::unexpected(raw.error());
    // The bytes are copied first and then checked, so a name or path with invalid UTF-8 refuses
    // the whole body.
    std::string out(raw->begin(), raw->end());
    if (!is_valid_utf8(out)) return std::unexpected(corrupt("Tried to parse invalid utf-8"));
    return out;
  }

  CatalogResult<std::optional<std::string>> optional_text() {
    auto present = byte();
    if (!present) return std::unexpected(present.error());
    if (*present == 0) return std::optional<std::string>{};
    if (*present != 1)
      return std::unexpected(corrupt("the presence byte of an optional value was neither 0 nor 1"));
    auto value = text();
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>{std::move(*value)};
  }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t at_ = 0;
};

// Used for both an out-of-range mapper id and an out-of-range generation index.
constexpr std::string_view kBadEnumText = "deserialization failed: enumeration index out of range";

template <class Rom>
CatalogResult<BasicRomEntry<Rom>> decode_entry(BodyReader& in) {
  BasicRomEntry<Rom> entry;
  auto name = in.text();
  if (!name) return std::unexpected(name.error());
  entry.name = std::move(*name);
  auto mapper_index = in.u32();
  if (!mapper_index) return std::unexpected(mapper_index.error());
  // Ids 0..17 are accepted; 18 or more is refused.
  auto mapper = mapper_from_id(*mapper_index);
  if (!mapper) return std::unexpected(corrupt(std::string(kBadEnumText)));
  entry.mapper = *mapper;
  auto gen_index = in.u32();
  if (!gen_index) return std::unexpected(gen_index.error());
  // The body stores the declaration index, so 4 reads back as Unknown.
  auto gen = msx_gen_from_index(*gen_index);
  if (!gen) return std::unexpected(corrupt(std::string(kBadEnumText)));
  entry.msx_gen = *gen;
  auto homebrew = in.flag();
  if (!homebrew) return std::unexpected(homebrew.error());
  entry.homebrew = *homebrew;
  auto bios = in.flag();
  if (!bios) return std::unexpected(bios.error());
  entry.bios = *bios;
  auto digest = in.take(32);
  if (!digest) return std::unexpected(digest.error());
  std::copy(digest->begin(), digest->end(), entry.sha256.begin());
  auto rom = in.bytes();
  if (!rom) return std::unexpected(rom.error());
  // For a span ROM the entry points into the body, which must outlive it; otherwise the bytes are
  // copied into the entry.
  if constexpr (std::is_same_v<Rom, std::span<const std::uint8_t>>)
    entry.rom = *rom;
  else
    entry.rom.assign(rom->begin(), rom->end());
  auto source = in.optional_text();
  if (!source) return std::unexpected(source.error());
  if (*source) entry.source_path = utf8_path(**source);
  auto confidence = in.optional_text();
  if (!confidence) return std::unexpected(confidence.error());
  entry.mapper_confidence = std::move(*confidence);
  return entry;
}

// The encoded body's size, for one reservation: the fixed fields and length prefixes take at most
// 80 bytes an entry, and a path's UTF-8 form at most three times its native length.
std::size_t encoded_size_bound(std::span<const RomEntry> entries) {
  // The 10 bytes cover the entry count's varint. For example, one entry with a 5-byte name, a
  // 1000-byte ROM and no optionals gives 10 + 5 + 1000 + 80 = 1095.
  std::size_t size = 10;
  for (const auto& entry : entries)
    size += entry.name.size() + entry.rom.size() + 80 + entry.mapper_confidence.value_or("").size() +
            (entry.source_path ? entry.source_path->native().size() * 3 : 0);
  return size;
}

// An entry's fields before its ROM (the digest last) and after it.
template <class Rom>
void put_entry_head(std::vector<std::uint8_t>& out, const BasicRomEntry<Rom>& entry) {
  put_text(out, entry.name);
  // Mapper ids are below 128, so each takes one varint byte.
  put_varint(out, static_cast<std::uint8_t>(entry.mapper));
  // Generations are stored by index, so Unknown is written as 4 rather than 255.
  put_varint(out, msx_gen_index(entry.msx_gen));
  out.push_back(entry.homebrew ? 1 : 0);
  out.push_back(entry.bios ? 1 : 0);
  // The digest is last, so the builder finds it 32 bytes back from the end of the head.
  out.insert(out.end(), entry.sha256.begin(), entry.sha256.end());
}

template <class Rom>
void put_entry_tail(std::vector<std::uint8_t>& out, const BasicRomEntry<Rom>& entry) {
  std::optional<std::string> source;
  // The path is stored as UTF-8, which the decoder converts back with utf8_path.
  if (entry.source_path) source = path_utf8(*entry.source_path);
  put_optional_text(out, source);
  put_optional_text(out, entry.mapper_confidence);
}

// Appends to the end of out, so a caller can leave header space in front of the body.
void append_catalog_body(std::vector<std::uint8_t>& out, std::span<const RomEntry> entries) {
  put_varint(out, entries.size());
  for (const auto& entry : entries) {
    put_entry_head(out, entry);
    put_bytes(out, entry.rom);
    put_entry_tail(out, entry);
  }
}

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts,
                 std::uint8_t (&out)[crypto_auth_hmacsha256_BYTES]) {
  crypto_auth_hmacsha256_state state;
  // An empty span may carry a null pointer, which the library hands on to memcpy.
  static const std::uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_init(&state, key.empty() ? &kNoKey : key.data(), key.size());
  for (auto part : parts) {
    if (!part.empty()) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  }
  crypto_auth_hmacsha256_final(&state, out);
  sodium_memzero(&state, sizeof state);
}

}  // namespace

// Buffers of a whole catalog are tens of MiB: the body is encoded straight after the header
// space, encrypted over itself and opened over itself, so a save or a load touches each byte in
// one buffer instead of three.
namespace {

CatalogResult<void> seal_in_place(std::vector<std::uint8_t>& file, const CatalogKey& input_key,
                                  RandomSource random) {
  if (!sodium_ready()) return std::unexpected(CatalogError{CatalogErrorKind::AuthFailed});
  // Taken before the resize below, which adds room for the tag.
  const std::size_t body_size = file.size() - kSealedHeaderSize;
  std::copy(kSealedMagic.begin(), kSealedMagic.end(), file.begin());
  store_le<std::uint16_t>(file.data() + 8, kSealedVersion);
  file[10] = 0;  // key id
  file[11] = 0;  // reserved
  auto salt = std::span(file).subspan<kSaltOffset, kSaltSize>();
  auto nonce = std::span(file).subspan<kNonceOffset, kNonceSize>();
  // The salt is drawn before the nonce; a failing source stops the seal with its error text.
  if (auto filled = random(salt); !filled)
    return std::unexpected(CatalogError{CatalogErrorKind::RandomFailed, filled.error()});
  if (auto filled = random(nonce); !filled)
    return std::unexpected(CatalogError{CatalogErrorKind::RandomFailed, filled.error()});

  auto key = derive_catalog_key(input_key, 0, salt);
  if (!key) return std::unexpected(corrupt("key derivation failed"));
  // The resize may reallocate, so the body pointer is taken only after it.
  file.resize(file.size() + kSealedTagSize);
  std::uint8_t* body = file.data() + kSealedHeaderSize;
  unsigned long long written = 0;
  // The library encrypts in place (the output may be the input).
  int status = crypto_aead_xchacha20poly1305_ietf_encrypt(body, &written, body, body_size, file.data(),
                                                          kSealedHeaderSize, nullptr,
                                                          file.data() + kNonceOffset, key->bytes().data());
  // A good seal writes exactly the body plus the tag.
  if (status != 0 || written != body_size + kSealedTagSize)
    return std::unexpected(CatalogError{CatalogErrorKind::AuthFailed});
  return {};
}

CatalogResult<std::span<const std::uint8_t>> open_in_place(std::span<std::uint8_t> file,
                                                           const CatalogKey& input_key) {
  // The smallest acceptable file is the header and the tag, which is a sealed empty body.
  if (file.size() < kSealedHeaderSize + kSealedTagSize ||
      !std::equal(kSealedMagic.begin(), kSealedMagic.end(), file.begin()))
    return std::unexpected(CatalogError{CatalogErrorKind::BadMagic});
  std::uint16_t version = load_le<std::uint16_t>(file.data() + 8);
  if (version != kSealedVersion)
    return std::unexpected(CatalogError{CatalogErrorKind::UnsupportedVersion, {}, 0, version});
  std::uint8_t key_id = file[10];
  if (key_id != 0) return std::unexpected(CatalogError{CatalogErrorKind::UnknownKey, {}, 0, key_id});
  auto key = derive_catalog_key(input_key, key_id,
                                std::span<const std::uint8_t>(file).subspan<kSaltOffset, kSaltSize>());
  if (!key) return std::unexpected(corrupt("key derivation failed"));
  if (!sodium_ready()) return std::unexpected(CatalogError{CatalogErrorKind::AuthFailed});

  std::uint8_t* sealed = file.data() + kSealedHeaderSize;
  const std::size_t sealed_size = file.size() - kSealedHeaderSize;
  unsigned long long opened = 0;
  // The tag is checked before anything is decrypted, so a refused file is left as it was.
  int status = crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, &opened, nullptr, sealed, sealed_size,
                                                          file.data(), kSealedHeaderSize,
                                                          file.data() + kNonceOffset, key->bytes().data());
  if (status != 0) return std::unexpected(CatalogError{CatalogErrorKind::AuthFailed});
  // This span stays valid only while the caller's buffer is alive and unchanged.
  return std::span<const std::uint8_t>(sealed, static_cast<std::size_t>(opened));
}

}  // namespace

void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  constexpr std::size_t kHash = crypto_auth_hmacsha256_BYTES;
  std::uint8_t prk[kHash];
  const std::span<const std::uint8_t> extract_parts[] = {input_key};
  hmac_sha256(salt, extract_parts, prk);

  std::uint8_t block[kHash];
  std::size_t previous = 0;  // T(0) is empty
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    const std::uint8_t counter_byte[] = {counter};
    const std::span<const std::uint8_t> parts[] = {{block, previous}, info, counter_byte};
    hmac_sha256(prk, parts, block);
    // After the first round each block feeds the next in full.
    previous = kHash;
    std::size_t n = std::min(kHash, out.size() - done);
    std::memcpy(out.data() + done, block, n);
    done += n;
  }
  // Both buffers held key material and are cleared before returning.
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(block, sizeof block);
}

CatalogResult<CatalogKey> derive_catalog_key(const CatalogKey& input_key, std::uint8_t key_id,
                                             std::span<const std::uint8_t, 16> salt) {
  if (key_id != 0) return std::unexpected(CatalogError{CatalogErrorKind::UnknownKey, {}, 0, key_id});
  CatalogKey::Bytes derived{};
  auto info = std::span(reinterpret_cast<const std::uint8_t*>(kCatalogContextLabel.data()),
                        kCatalogContextLabel.size());
  hkdf_sha256(salt, input_key.bytes(), info, derived);
  CatalogKey key(derived);
  // The local copy is cleared once CatalogKey holds the bytes.
  sodium_memzero(derived.data(), derived.size());
  return key;
}

std::vector<std::uint8_t> encode_catalog_body(std::span<const RomEntry> entries) {
  std::vector<std::uint8_t> out;
  // One reservation from the bound, so encoding does not grow the vector.
  out.reserve(encoded_size_bound(entries));
  append_catalog_body(out, entries);
  return out;
}

namespace {

template <class Rom>
CatalogResult<std::vector<BasicRomEntry<Rom>>> decode_body(std::span<const std::uint8_t> body) {
  // Reads the entry count, then exactly that many entries; any bytes after the last entry are not
  // examined.
  BodyReader in(body);
  auto count = in.u64();
  if (!count) return std::unexpected(count.error());
  std::vector<BasicRomEntry<Rom>> entries;
  // The count is outside input: reserve no more than the remaining bytes could hold.
  entries.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(*count, in.remaining() / kMinEncodedEntry)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto entry = decode_entry<Rom>(in);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

CatalogResult<std::vector<RomEntry>> decode_catalog_body(std::span<const std::uint8_t> body) {
  // This form copies each ROM into its entry, so the result does not depend on body.
  return decode_body<std::vector<std::uint8_t>>(body);
}

CatalogResult<std::vector<std::uint8_t>> seal_catalog(std::span<const std::uint8_t> body,
                                                      const CatalogKey& input_key, RandomSource random) {
  // The header space is zero-filled here and then overwritten by seal_in_place.
  std::vector<std::uint8_t> file;
  file.reserve(kSealedHeaderSize + body.size() + kSealedTagSize);
  file.resize(kSealedHeaderSize);
  file.insert(file.end(), body.begin(), body.end());
  if (auto sealed = seal_in_place(file, input_key, random); !sealed) return std::unexpected(sealed.error());
  return file;
}

CatalogResult<std::vector<std::uint8_t>> open_sealed_catalog(std::span<const std::uint8_t> file,
                                                             const CatalogKey& input_key) {
  // The input is copied because opening works in place; the decrypted body is then copied again
  // into its own vector.
  std::vector<std::uint8_t> copy(file.begin(), file.end());
  auto body = open_in_place(copy, input_key);
  if (!body) return std::unexpected(body.error());
  return std::vector<std::uint8_t>(body->begin(), body->end());
}

CatalogResult<std::vector<RomEntry>> load_catalog_bytes(std::vector<std::uint8_t> file,
                                                        const CatalogKey& input_key) {
  // The file is taken by value so it can be opened in place; the decoded entries copy their ROMs
  // out of it.
  auto body = open_in_place(file, input_key);
  if (!body) return std::unexpected(body.error());
  return decode_catalog_body(*body);
}

CatalogResult<std::vector<RomEntry>> load_catalog_file(const std::filesystem::path& path,
                                                       const CatalogKey& input_key) {
  // Reading is capped at kMaxCatalogFileBytes, and a read failure is reported as Io.
  auto data = read_regular_file(path, kMaxCatalogFileBytes);
  if (!data) return std::unexpected(CatalogError{CatalogErrorKind::Io, data.error()});
  return load_catalog_bytes(std::move(*data), input_key);
}

CatalogResult<CatalogView> load_catalog_view(const std::filesystem::path& path, const CatalogKey& input_key) {
  auto data = read_regular_file(path, kMaxCatalogFileBytes);
  if (!data) return std::unexpected(CatalogError{CatalogErrorKind::Io, data.error()});
  // The view owns the file buffer, and its entries' ROM spans point into it. Moving a vector keeps
  // its heap buffer, so returning the view leaves the spans valid.
  CatalogView view{std::move(*data), {}};
  auto body = open_in_place(view.file, input_key);
  if (!body) return std::unexpected(body.error());
  auto entries = decode_body<std::span<const std::uint8_t>>(*body);
  if (!entries) return std::unexpected(entries.error());
  view.entries = std::move(*entries);
  return view;
}

namespace {

// `file` holds the header space and the body.
CatalogResult<void> seal_and_write(std::vector<std::uint8_t>& file, const std::filesystem::path& path,
                                   const CatalogKey& input_key, RandomSource random) {
  if (auto sealed = seal_in_place(file, input_key, random); !sealed) return std::unexpected(sealed.error());
  // The sealed buffer is written in one atomic step; an OS error becomes Io with its text.
  if (auto written = write_file_atomic(path, std::as_bytes(std::span(file))); !written)
    return std::unexpected(CatalogError{CatalogErrorKind::Io, os_error_text(written.error())});
  return {};
}

}  // namespace

CatalogResult<void> save_catalog_file(std::span<const RomEntry> entries, const std::filesystem::path& path,
                                      const CatalogKey& input_key, RandomSource random) {
  // A refused entry list stops the save before anything is encoded or written.
  if (auto checked = check_wire_entries(entries); !checked) return std::unexpected(checked.error());
  std::vector<std::uint8_t> file;
  file.reserve(kSealedHeaderSize + encoded_size_bound(entries) + kSealedTagSize);
  file.resize(kSealedHeaderSize);
  append_catalog_body(file, entries);
  return seal_and_write(file, path, input_key, random);
}

CatalogFileBuilder::CatalogFileBuilder(std::size_t entry_count, std::uint64_t expected_rom_bytes) {
  // The count is written up front, and the decoder reads exactly that many entries, so add must
  // succeed once for each counted entry before saving.
  entries_.reserve(entry_count);
  rom_at_.reserve(entry_count);
  // Each entry's fields and length prefixes take at most 80 bytes besides its texts (see
  // encoded_size_bound); the texts are few and short next to the ROMs, and growing stays correct.
  const std::uint64_t expected =
      kSealedHeaderSize + 10 + expected_rom_bytes + std::uint64_t{entry_count} * (80 + 256) + kSealedTagSize;
  reserve_buffer(file_, static_cast<std::size_t>(std::min<std::uint64_t>(expected, kMaxCatalogFileBytes)));
  file_.resize(kSealedHeaderSize);
  put_varint(file_, entry_count);
}

std::expected<void, std::string> CatalogFileBuilder::add(RomEntryView fields, const RomReader& read_rom) {
  // Zeroing the digest makes the head carry 32 placeholder bytes, which are filled in once the ROM
  // has been hashed.
  fields.sha256 = {};
  put_entry_head(file_, fields);
  const std::size_t digest_at = file_.size() - fields.sha256.size();
  const std::size_t length_at = file_.size();
  // read_rom appends the ROM bytes to file_; its error is returned unchanged.
  if (auto read = read_rom(file_); !read) return read;
  const std::size_t rom_size = file_.size() - length_at;
  // The length goes before the bytes; it is known once they are read.
  std::vector<std::uint8_t> length;
  put_varint(length, rom_size);
  // Inserting the prefix shifts the ROM right. For example, a 16384-byte ROM needs a 3-byte
  // varint, so the ROM starts 3 bytes later.
  file_.insert(file_.begin() + static_cast<std::ptrdiff_t>(length_at), length.begin(), length.end());
  const std::size_t rom_at = length_at + length.size();
  Sha256 hash;
  // The hash is taken over the ROM at its final offset, after the shift.
  hash.update(std::as_bytes(std::span(file_).subspan(rom_at, rom_size)));
  fields.sha256 = hash.finish();
  std::copy(fields.sha256.begin(), fields.sha256.end(),
            file_.begin() + static_cast<std::ptrdiff_t>(digest_at));
  put_entry_tail(file_, fields);
  fields.rom = {file_.data() + rom_at, rom_size};  // placed again by entries()
  entries_.push_back(std::move(fields));
  // The offset is kept because later appends may reallocate file_ and leave the stored span
  // dangling.
  rom_at_.push_back(rom_at);
  return {};
}

std::span<const RomEntryView> CatalogFileBuilder::entries() {
  // Rebuilds every ROM span from its stored offset, since file_ may have moved since each add.
  for (std::size_t i = 0; i < entries_.size(); ++i)
    entries_[i].rom = {file_.data() + rom_at_[i], entries_[i].rom.size()};
  return entries_;
}

CatalogResult<void> CatalogFileBuilder::save(const std::filesystem::path& path, const CatalogKey& input_key,
                                             RandomSource random) {
  // Sealing encrypts file_ in place, so after a save the entries' ROM spans no longer point to
  // plain ROM bytes.
  if (auto checked = check_wire_entries(entries()); !checked) return std::unexpected(checked.error());
  return seal_and_write(file_, path, input_key, random);
}

}  // namespace quarvel::catalog
