/*
 * Wraps OpenSSL's digest, HMAC, cipher and random calls in functions that take views and return
 * owned results, next to hand-written base64 and hex codecs. The one-shot SHA functions all end in
 * digest, and both AES functions push their data through update_chunked. OpenSSL failures become
 * exceptions whose text comes from take_openssl_error, which also empties the thread's error
 * queue; a failed decryption instead clears the queue and returns an empty result. Only
 * Sha256Stream holds a context across calls: construct it, call update as often as needed, then
 * hex once.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <memory>

namespace platform::crypto {

namespace {

// OpenSSL takes int lengths; longer inputs go through in slices of this size.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// A symbol's position is its six-bit value. The decode table is built from this string, so the two
// directions cannot drift apart.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 symbol, or -1 for a byte outside the standard alphabet.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // Zero is the value of "A", so the zero-filled table needs another marker for bytes outside the
  // alphabet. "=" gets -1 as well, which is why base64_decode tests for it before the lookup.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecodeTable = make_decode_table();

// Owning the context this way frees it on the throwing paths too, and EVP_CIPHER_CTX_free clears
// the key material it holds.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

[[noreturn]] void throw_cipher(CipherError::Stage stage, std::string_view fallback) {
  throw CipherError(stage, take_openssl_error(fallback));
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  // N must be the size of `md`, because EVP_DigestFinal_ex writes that many bytes into the N-byte
  // array below.
  assert(static_cast<std::size_t>(EVP_MD_get_size(md)) == N);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    throw std::runtime_error("Digest init failed: " + take_openssl_error("EVP_DigestInit_ex"));
  }
  for (std::size_t off = 0; off < data.size(); off += kMaxChunk) {
    std::size_t len = std::min(kMaxChunk, data.size() - off);
    if (EVP_DigestUpdate(ctx.get(), data.data() + off, len) != 1) {
      throw std::runtime_error("Digest failed: " + take_openssl_error("EVP_DigestUpdate"));
    }
  }
  std::array<std::uint8_t, N> out{};
  unsigned int out_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &out_len) != 1 || out_len != N) {
    throw std::runtime_error("Digest failed: " + take_openssl_error("EVP_DigestFinal_ex"));
  }
  return out;
}

// A view of the same memory, not a copy, so it must not outlive `text`.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs the cipher over `in` into `out` (same length) in int-sized slices.
template <class UpdateFn>
bool update_chunked(EVP_CIPHER_CTX* ctx, UpdateFn update, std::span<const std::uint8_t> in,
                    std::uint8_t* out) {
  for (std::size_t off = 0; off < in.size(); off += kMaxChunk) {
    int len = static_cast<int>(std::min(kMaxChunk, in.size() - off));
    int out_len = 0;
    // GCM puts out as many bytes as it takes in on each call, so input and output share the offset
    // `off`; any other count is treated as failure. Empty input makes no call and succeeds.
    if (update(ctx, out + off, &out_len, in.data() + off, len) != 1 || out_len != len) return false;
  }
  return true;
}

}  // namespace

// Takes the oldest reason from this thread's OpenSSL error queue and empties the
// queue, so later calls on this thread do not see stale entries.
std::string take_openssl_error(std::string_view fallback) {
  // The code is read before the queue is cleared; zero means the queue was empty and the fallback
  // is used.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Large requests are filled in slices because RAND_bytes takes an int length. Zero bytes gives an
// empty vector without touching the generator.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t off = 0; off < n; off += kMaxChunk) {
    int len = static_cast<int>(std::min(kMaxChunk, n - off));
    if (RAND_bytes(out.data() + off, len) != 1) {
      throw std::runtime_error("Random generator failed: " + take_openssl_error("RAND_bytes"));
    }
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four six-bit values from the top: 4D 61 6E
    // gives 19, 22, 5 and 46, or "TWFu".
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One leftover byte fills two symbols, the second padded with four zero bits: 4D gives "TQ==".
  // Two leftover bytes fill three symbols with two zero bits: 4D 61 gives "TWE=". The decoder
  // insists on these zero bits.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string* error) {
  // Stores the reason only when the caller asked for one; on success `error` is left untouched.
  auto fail = [&](std::string reason) -> std::optional<std::vector<std::uint8_t>> {
    if (error) *error = std::move(reason);
    return std::nullopt;
  };

  // Symbols up to the first "=", then nothing but "=".
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '=') {
      // Equality with the text size means no padding has been seen yet, so only the first "=" sets
      // the cut.
      if (symbols == text.size()) symbols = i;
      continue;
    }
    if (kDecodeTable[byte] < 0) {
      return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(i) + ".");
    }
    // A symbol after padding is reported at the padding that cut the text short.
    if (symbols != text.size()) return fail("Invalid symbol 61, offset " + std::to_string(symbols) + ".");
  }
  std::size_t padding = text.size() - symbols;
  std::size_t tail = symbols % 4;
  // A single symbol left over carries six bits, too few for a byte, so no amount of padding can
  // complete it.
  if (tail == 1) return fail("Invalid input length.");
  // A tail of 0, 2 or 3 symbols needs 0, 2 or 1 "=". The outer remainder turns 4 into 0 for a full
  // last group, so "TWFu====" is refused.
  if (padding != (4 - tail) % 4) return fail("Invalid padding");

  // The bits of the last symbol that encode no byte must be zero, so every byte
  // string has exactly one accepted text.
  if (tail != 0) {
    int last = kDecodeTable[static_cast<unsigned char>(text[symbols - 1])];
    // Two symbols carry 12 bits for one byte, leaving four over; three carry 18 bits for two
    // bytes, leaving two. "TR==" is refused because R is 17 and 17 & 0x0f is 1, while Q, 16,
    // passes.
    int unused_mask = tail == 2 ? 0x0f : 0x03;
    if ((last & unused_mask) != 0) {
      return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[symbols - 1])) +
                  ", offset " + std::to_string(symbols - 1) + ".");
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // At most 12 bits are waiting at any time, so older ones may fall off the top of `acc`; the
    // mask below picks out the eight that form the next byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(kDecodeTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> data) {
  return digest<48>(EVP_sha384(), data);
}
std::array<std::uint8_t, 48> sha384(std::string_view data) {
  return sha384(as_bytes(data));
}
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  return digest<32>(EVP_sha256(), data);
}
std::array<std::uint8_t, 32> sha256(std::string_view data) {
  return sha256(as_bytes(data));
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  const auto left = sha256(a);
  const auto right = sha256(b);
  // CRYPTO_memcmp compares equal lengths, which the digests have even when `a` and `b` differ in
  // length.
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data) {
  // HMAC takes the key length as an int, and the key goes in whole, not in slices. The data length
  // is a size_t and needs no such limit.
  if (key.size() > INT_MAX) throw std::invalid_argument("HMAC key too long");
  std::array<std::uint8_t, 32> out{};
  unsigned int out_len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &out_len) == nullptr ||
      out_len != out.size()) {
    throw std::runtime_error("HMAC failed: " + take_openssl_error("HMAC"));
  }
  return out;
}

// The caller must supply a fresh nonce for each message under one key, and keep it: it is not part
// of the result, yet decryption needs it.
std::vector<std::uint8_t> aes256gcm_encrypt(std::span<const std::uint8_t, kAesKeySize> key,
                                            std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                            std::span<const std::uint8_t> plaintext) {
  using Stage = CipherError::Stage;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw_cipher(Stage::Init, "EVP_CIPHER_CTX_new failed");
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded, since the nonce is read at the length set by then.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    throw_cipher(Stage::Init, "EVP_EncryptInit_ex failed");
  }

  // Room for the ciphertext and the tag behind it: 100 bytes of plaintext give 116.
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  if (!update_chunked(ctx.get(), EVP_EncryptUpdate, plaintext, out.data())) {
    throw_cipher(Stage::Operation, "EVP_EncryptUpdate failed");
  }
  int final_len = 0;
  // GCM adds no padding, so the final call must write nothing. It still has to run before the tag
  // is fetched, because it completes the tag.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 || final_len != 0) {
    throw_cipher(Stage::Operation, "EVP_EncryptFinal_ex failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    throw_cipher(Stage::Operation, "EVP_CTRL_GCM_GET_TAG failed");
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> aes256gcm_decrypt(std::span<const std::uint8_t, kAesKeySize> key,
                                                           std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                           std::span<const std::uint8_t> ciphertext_and_tag) {
  using Stage = CipherError::Stage;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw_cipher(Stage::Init, "EVP_CIPHER_CTX_new failed");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    throw_cipher(Stage::Init, "EVP_DecryptInit_ex failed");
  }
  // Checked before the split below, where the subtraction would wrap around for a shorter input.
  // Exactly 16 bytes is valid and stands for an empty plaintext.
  if (ciphertext_and_tag.size() < kGcmTagSize) return std::nullopt;

  auto body = ciphertext_and_tag.first(ciphertext_and_tag.size() - kGcmTagSize);
  auto tag = ciphertext_and_tag.last(kGcmTagSize);
  std::vector<std::uint8_t> out(body.size());
  // OpenSSL's control interface takes a non-const pointer but only reads the tag.
  std::array<std::uint8_t, kGcmTagSize> tag_copy{};
  std::copy(tag.begin(), tag.end(), tag_copy.begin());
  int final_len = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which does the comparison. Until that call
  // succeeds, `out` holds plaintext that nothing has verified.
  bool ok = update_chunked(ctx.get(), EVP_DecryptUpdate, body, out.data()) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                                tag_copy.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + body.size(), &final_len) == 1 && final_len == 0;
  // The unverified plaintext is wiped before its memory is released, and the error queue is
  // emptied because no message is taken from it here.
  if (!ok) {
    ERR_clear_error();
    cleanse(out);
    return std::nullopt;
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // The high half comes first, so the byte 4D becomes "4d".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  return hex_encode(sha256(data));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error(take_openssl_error("SHA-256 setup failed"));
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Stream::update(std::string_view data) {
  // Empty pieces are skipped, as an empty view may carry a null pointer; they would not change the
  // digest anyway.
  if (!data.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    throw std::runtime_error(take_openssl_error("SHA-256 update failed"));
}

std::string Sha256Stream::hex() {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  // Finalising ends the context's use, and nothing here initialises it again, so neither update
  // nor hex may follow.
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) != 1 || n != out.size())
    throw std::runtime_error(take_openssl_error("SHA-256 final failed"));
  return hex_encode(out);
}

void cleanse(std::span<std::uint8_t> data) {
  // An empty span may hold a null pointer, so there is no call for it. Only the contents are
  // overwritten; the caller's buffer keeps its size.
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

}  // namespace platform::crypto
