/*
 * Checks the crypto functions through their results alone: base64, SHA-2 digests, HMAC, hex,
 * random bytes, AES-256-GCM and the secret comparison. Tables hold inputs beside expected outputs,
 * and small helpers turn their text or hex into the byte vectors and fixed-size arrays the calls
 * take. Digests and sealed data go back through hex_encode before comparison, so a fault there
 * would also show up in the digest and cipher tests. The GCM vector table is shared by two tests,
 * one of which picks its entry by position. No test changes shared state, so they can run in any
 * order.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using platform::crypto::aes256gcm_decrypt;
using platform::crypto::aes256gcm_encrypt;
using platform::crypto::base64_decode;
using platform::crypto::base64_encode;
using platform::crypto::equal_constant_time;
using platform::crypto::hex_encode;

// Takes the length from the view and adds no terminator, so "f" becomes the single byte 0x66 and
// "" an empty vector.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Reads two digits at a time: "0fa5" becomes {0x0f, 0xa5}. The loop tests i + 1 < size rather than
// i < size - 1, which would wrap around on empty input. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start like a number.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The caller must name N, since it cannot be deduced from the text. A wrong length is reported
// with EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
// value. The test therefore goes on, and std::min keeps the copy inside both buffers; bytes that
// were not supplied stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  auto v = from_hex(hex);
  EXPECT_EQ(v.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// ---- base64 ----

struct CanonicalCase {
  std::vector<std::uint8_t> data;
  std::string text;
};

// The lengths cover each remainder modulo 3: one byte left over gives "==", two give "=", none
// gives no padding. The binary rows reach the last two symbols of the alphabet: 0xfb 0xff splits
// into the six-bit groups 62, 63 and 60, which are "+", "/" and "8".
TEST(Base64, CanonicalTextsRoundTrip) {
  const std::vector<CanonicalCase> cases = {
      {bytes(""), ""},
      {bytes("f"), "Zg=="},
      {bytes("fo"), "Zm8="},
      {bytes("foo"), "Zm9v"},
      {bytes("foob"), "Zm9vYg=="},
      {bytes("fooba"), "Zm9vYmE="},
      {bytes("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff}, "+/8="},
      {{0xff, 0xff, 0xff}, "////"},
      {{0x00, 0x00, 0x00, 0x00}, "AAAAAA=="},
      {{0xf8}, "+A=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.data), c.text);
    // Shown only when decoding fails; reading "untouched" there means the decoder refused the text
    // without setting a message.
    std::string error = "untouched";
    auto decoded = base64_decode(c.text, &error);
    // Must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(decoded.has_value()) << error;
    EXPECT_EQ(*decoded, c.data);
  }
}

// Encodes every prefix of the bytes 0 to 255, from empty to all 256.
TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::vector<std::uint8_t> all(256);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // The bound is inclusive: only the full length of 256 contains the byte 0xff.
  for (std::size_t len = 0; len <= all.size(); len += 1) {
    std::span<const std::uint8_t> part(all.data(), len);
    std::string text = base64_encode(part);
    // Each started group of three bytes takes four symbols: for len 4, (4 + 2) / 3 * 4 is 8.
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    ASSERT_EQ(*decoded, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
}

// Messages are compared in full, so a change of wording in the decoder has to be made here too.
struct RefusedCase {
  std::string text;
  std::string error;
};

// Messages give the byte's decimal value and its offset from zero. Canonical means one text for
// each byte sequence: "h" is 33, binary 100001, and the low four bits of the second symbol in
// "Zh==" belong to no byte, so they must be zero as in "Zg==". The row with a NUL passes its
// length, since a std::string built from the bare literal would stop at "Zm".
TEST(Base64, NonCanonicalTextsAreRefused) {
  const std::vector<RefusedCase> cases = {
      {"Zg", "Invalid padding"},                         // unpadded
      {"Zg=", "Invalid padding"},                        // short padding
      {"Zg===", "Invalid padding"},                      // too much padding
      {"Zm9v=", "Invalid padding"},                      // padding after a full group
      {"=", "Invalid padding"},                          // padding alone
      {"Z", "Invalid input length."},                    // one symbol cannot hold a byte
      {"Zm9vY", "Invalid input length."},                //
      {"Zh==", "Invalid last symbol 104, offset 1."},    // unused bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},     //
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},      // padding inside
      {"-_8=", "Invalid symbol 45, offset 0."},          // URL-safe alphabet
      {"Zm9_", "Invalid symbol 95, offset 3."},          //
      {"Zm 9v", "Invalid symbol 32, offset 2."},         // white space inside
      {" Zm9v", "Invalid symbol 32, offset 0."},         // leading white space
      {"Zm9v\n", "Invalid symbol 10, offset 4."},        // trailing line break
      {"Zg==\n", "Invalid symbol 10, offset 4."},        // line break after padding
      {"Zm9v\r\n", "Invalid symbol 13, offset 4."},      //
      {"\xc3\xa9Zm9", "Invalid symbol 195, offset 0."},  // non-ASCII
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop so that a message left by an earlier case cannot satisfy this one.
    std::string error;
    auto decoded = base64_decode(c.text, &error);
    EXPECT_FALSE(decoded.has_value());
    EXPECT_EQ(error, c.error);
  }
}

// The refused text matters most here: it is the path on which the decoder has a message but
// nowhere to put it.
TEST(Base64, DecodeWithoutErrorOutParameter) {
  EXPECT_FALSE(base64_decode("Zg").has_value());
  EXPECT_EQ(base64_decode("Zg==").value(), bytes("f"));
}

// ---- digests ----

struct DigestCase {
  // Digests are written as lower-case hex, two digits a byte: 64 digits for SHA-256 and 96 for
  // SHA-384.
  std::string input;
  std::string sha256;
  std::string sha384;
};

// The last message is 56 bytes long. SHA-256 adds a marker byte and an eight-byte length, which
// makes 65 and no longer fits one 64-byte block, so this row also exercises padding that spills
// into a second block.
TEST(Digest, KnownVectors) {
  const std::vector<DigestCase> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hex_encode(platform::crypto::sha256(c.input)), c.sha256);
    EXPECT_EQ(hex_encode(platform::crypto::sha384(c.input)), c.sha384);
    auto raw = bytes(c.input);
    // The explicit span selects the byte overload, which must agree with the text overload on the
    // same content.
    EXPECT_EQ(platform::crypto::sha256(std::span<const std::uint8_t>(raw)),
              platform::crypto::sha256(c.input));
    EXPECT_EQ(platform::crypto::sha384(std::span<const std::uint8_t>(raw)),
              platform::crypto::sha384(c.input));
  }
}

// The first two keys, 20 and 4 bytes, are shorter than SHA-256's 64-byte block and are filled up
// with zeros.
TEST(Digest, HmacSha256Rfc4231) {
  std::vector<std::uint8_t> key1(20, 0x0b);
  EXPECT_EQ(hex_encode(platform::crypto::hmac_sha256(key1, bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_encode(platform::crypto::hmac_sha256(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first (RFC 4231 case 6).
  std::vector<std::uint8_t> key6(131, 0xaa);
  EXPECT_EQ(hex_encode(platform::crypto::hmac_sha256(
                key6, bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The bytes 0x00 and 0x0f pin the leading zero: without it the digits could no longer be split
// back into bytes.
TEST(Hex, LowerCase) {
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

// ---- random ----

TEST(Random, LengthsAndDistinctDraws) {
  EXPECT_TRUE(platform::crypto::random_bytes(0).empty());
  EXPECT_EQ(platform::crypto::random_bytes(1).size(), 1u);
  // The set drops duplicates, so 64 entries mean that no two draws were equal. With 16 random
  // bytes a chance repeat among 64 draws is about 1 in 2^117.
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 64; ++i) seen.insert(platform::crypto::random_bytes(16));
  EXPECT_EQ(seen.size(), 64u);
}

// ---- AES-256-GCM ----

struct GcmVector {
  std::string key;
  std::string nonce;
  std::string plaintext;
  // The 16-byte tag follows the ciphertext directly, so an empty plaintext leaves just the tag's
  // 32 digits.
  std::string ciphertext_and_tag;
};

// Test cases 13 to 15 of the GCM submission (256-bit key, 96-bit IV, no AAD).
const std::vector<GcmVector> kGcmVectors = {
    {std::string(64, '0'), std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf"
     "5aa0de657"
     "ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
     "393ba7a0a"
     "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
};

// Both directions are held against the table: decryption gets the table's bytes, not the output of
// encryption, so an error made alike in both cannot cancel out.
TEST(Aes256Gcm, KnownVectors) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.ciphertext_and_tag);
    auto key = array_from_hex<32>(v.key);
    auto nonce = array_from_hex<12>(v.nonce);
    auto plaintext = from_hex(v.plaintext);
    auto sealed = aes256gcm_encrypt(key, nonce, plaintext);
    EXPECT_EQ(hex_encode(sealed), v.ciphertext_and_tag);
    auto opened = aes256gcm_decrypt(key, nonce, from_hex(v.ciphertext_and_tag));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(Aes256Gcm, RoundTripOfManyLengths) {
  auto key_bytes = platform::crypto::random_bytes(32);
  std::array<std::uint8_t, 32> key{};
  // std::copy goes by the source's length, so this relies on random_bytes(32) returning exactly 32
  // bytes.
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  // One nonce serves every length because only the round trip matters here; in real use GCM needs
  // a fresh nonce for each message under a key.
  std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // 15, 16 and 17 sit around the 16-byte AES block, where a partial last block begins or ends.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 255u, 4096u, 100000u}) {
    SCOPED_TRACE(len);
    auto plaintext = platform::crypto::random_bytes(len);
    auto sealed = aes256gcm_encrypt(key, nonce, plaintext);
    // GCM adds no padding, only the tag: 17 bytes become 33.
    ASSERT_EQ(sealed.size(), len + 16);
    auto opened = aes256gcm_decrypt(key, nonce, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(Aes256Gcm, TamperingIsDetected) {
  // Picked by position for its 64 bytes of ciphertext before the tag; moving rows in the table
  // changes what this test covers.
  const auto& v = kGcmVectors[2];
  auto key = array_from_hex<32>(v.key);
  auto nonce = array_from_hex<12>(v.nonce);
  const auto sealed = from_hex(v.ciphertext_and_tag);

  // Every byte of the ciphertext and of the tag is covered.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    // Each round flips one bit in a fresh copy, so a refusal can be traced to that byte alone.
    changed[i] ^= 0x01;
    EXPECT_FALSE(aes256gcm_decrypt(key, nonce, changed).has_value()) << "byte " << i;
  }
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    auto changed = nonce;
    changed[i] ^= 0x80;
    EXPECT_FALSE(aes256gcm_decrypt(key, changed, sealed).has_value()) << "nonce byte " << i;
  }
  // Samples the key at bytes 0, 7, 14, 21 and 28.
  for (std::size_t i = 0; i < key.size(); i += 7) {
    auto changed = key;
    changed[i] ^= 0x01;
    EXPECT_FALSE(aes256gcm_decrypt(changed, nonce, sealed).has_value()) << "key byte " << i;
  }
  // Cut short, extended, or too short to hold a tag.
  EXPECT_FALSE(aes256gcm_decrypt(key, nonce, std::span(sealed).first(sealed.size() - 1)).has_value());
  auto longer = sealed;
  // The tag is the last 16 bytes, so an appended byte shifts the border between ciphertext and
  // tag.
  longer.push_back(0);
  EXPECT_FALSE(aes256gcm_decrypt(key, nonce, longer).has_value());
  // One byte less than a tag; 16 bytes would be the shortest possible input, an empty plaintext.
  EXPECT_FALSE(aes256gcm_decrypt(key, nonce, std::span(sealed).first(15)).has_value());
  EXPECT_FALSE(aes256gcm_decrypt(key, nonce, std::vector<std::uint8_t>{}).has_value());
  // The untouched input still opens, so the failures above are the changes' doing.
  EXPECT_TRUE(aes256gcm_decrypt(key, nonce, sealed).has_value());
}

// The strings with a NUL inside are built with their length: a comparison that stopped at the NUL
// would call "a\0b" and "a\0c" equal. Only the answers are checked, not the time taken.
TEST(Crypto, SecretsCompareEqualOnlyWhenEveryByteIsEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"s3cret", "s3cret", true},
      {"", "", true},
      {"s3cret", "s3creT", false},
      {"s3cret", "s3cre", false},
      {"s3cret", "s3cret ", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string(4096, 'x'), std::string(4096, 'x'), true},
  };
  for (const auto& c : cases) {
    // Prints sizes instead of contents, as the strings may hold NULs or thousands of characters.
    EXPECT_EQ(equal_constant_time(c.a, c.b), c.equal) << c.a.size() << " / " << c.b.size();
    // Swapping the arguments puts the shorter string on either side, so a prefix must be refused
    // both ways.
    EXPECT_EQ(equal_constant_time(c.b, c.a), c.equal);
  }
}

}  // namespace
