/*
 * Turns PEM or JWK text into checked public keys and verifies compact JWS tokens against them,
 * with RS256 and ES256 as the accepted algorithms. Both key loaders end in classify, so a
 * PublicKey built here is either RSA of sufficient length or EC on P-256. verify splits the token,
 * settles the algorithm from the header, checks the signature over the first two parts as they
 * stand in the text, and only then reads the payload and its claims. Failures are reported by
 * exception: KeyError while loading a key, VerifyError while checking a token. The base64url
 * functions at the end serve both paths.
 */
#include "platform/jwt.hpp"

#include "platform/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <boost/describe/class.hpp>
#include <boost/json.hpp>
#include <cmath>

#include "platform/json.hpp"
#include "platform/json_record.hpp"

namespace platform::jwt {

// Owns the OpenSSL key handle. key_from_params and from_jwk hold their key under this same deleter
// type, so a finished key moves in without changing its owner by hand.
struct PublicKey::Impl {
  struct Deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Deleter> key;
};

namespace jose {

// The members of a token's header that verification reads; others are ignored.
struct Header {
  std::string alg;
  // Kept as an untyped value because verify looks only at whether it is there, never at its
  // content.
  std::optional<boost::json::value> crit;
};
BOOST_DESCRIBE_STRUCT(Header, (), (alg, crit))
ZARVO_JSON_RECORD(Header)
ZARVO_JSON_RECORD_IMPL(Header)

// The registered claims that verification reads. Reading them through a record refuses
// a payload that gives one of them twice.
struct Registered {
  // The claims stay untyped so that verify can report a wrong type as its own InvalidClaim or
  // InvalidIssuer message, and only for the checks that are switched on.
  std::optional<boost::json::value> exp;
  std::optional<boost::json::value> nbf;
  std::optional<boost::json::value> iss;
  std::optional<boost::json::value> aud;
};
BOOST_DESCRIBE_STRUCT(Registered, (), (exp, nbf, iss, aud))
ZARVO_JSON_RECORD(Registered)
ZARVO_JSON_RECORD_IMPL(Registered)

}  // namespace jose

namespace {

// The position of a character is its 6-bit value: `A` is 0, `-` is 62 and `_` is 63. Encoding
// indexes it directly and the decoding table is built from it, so the two cannot drift apart.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts the alphabet at compile time. All 256 byte values have an entry, so any unsigned char is
// a valid index; -1 marks characters outside the alphabet, which includes `=`, `+`, `/` and
// whitespace.
constexpr std::array<std::int8_t, 256> make_url_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kUrlTable = make_url_table();

// These deleters let unique_ptr release each OpenSSL object with its matching free function, also
// when a KeyError is thrown halfway through building a key.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct SigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct DecoderDeleter {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Inclusive lower bound: a key of 2048 bits passes classify, one of 2047 is refused.
constexpr int kMinRsaBits = 2048;
constexpr std::size_t kP256FieldBytes = 32;

// Checks that the key is one the supported algorithms can use and wraps it.
PublicKey::Type classify(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) {
    if (EVP_PKEY_get_bits(key) < kMinRsaBits)
      throw KeyError("RSA key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits is too short for RS256");
    return PublicKey::Type::Rsa;
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
      throw KeyError("EC key without a named curve");
    std::string_view name(group, len);
    // OpenSSL knows this curve under both names, and which one comes back can depend on how the
    // key was made, so both are accepted.
    if (name != "prime256v1" && name != "P-256")
      throw KeyError("EC key on curve " + std::string(name) + " cannot be used with ES256");
    return PublicKey::Type::EcP256;
  }
  throw KeyError("unsupported key type: only RSA (RS256) and EC P-256 (ES256) public keys are accepted");
}

// Reads the bytes as an unsigned big-endian number, the form in which a JWK carries the RSA
// modulus and exponent.
Bn bn_from(std::string_view bytes) {
  Bn bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                  nullptr));
  if (!bn) throw KeyError("cannot build a number: " + crypto::take_openssl_error("BN_bin2bn"));
  return bn;
}

std::string jwk_member(const boost::json::object& jwk, std::string_view name) {
  const auto* v = jwk.if_contains(name);
  if (!v || !v->is_string()) throw KeyError("JWK member \"" + std::string(name) + "\" missing or not a text");
  auto decoded = base64url_decode(v->get_string());
  // An empty text decodes successfully to zero bytes, so emptiness has to be refused separately
  // here.
  if (!decoded || decoded->empty())
    throw KeyError("JWK member \"" + std::string(name) + "\" is not base64url");
  return *decoded;
}

// Builds a public key from the collected parameters and then has OpenSSL check it, since fromdata
// succeeding does not by itself show that the numbers form a valid key. The builder refers to the
// pushed numbers and strings until OSSL_PARAM_BLD_to_param runs, so the caller must keep them
// alive until this call.
std::unique_ptr<EVP_PKEY, PublicKey::Impl::Deleter> key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    throw KeyError(std::string("cannot build the ") + type + " key: " + crypto::take_openssl_error("EVP_PKEY_fromdata"));
  std::unique_ptr<EVP_PKEY, PublicKey::Impl::Deleter> key(raw);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1)
    throw KeyError(std::string("invalid ") + type +
                   " public key: " + crypto::take_openssl_error("EVP_PKEY_public_check"));
  return key;
}

// The raw r||s of a JWS ES256 signature as the DER ECDSA-Sig-Value that OpenSSL verifies.
std::optional<std::string> es256_der(std::string_view raw) {
  // The raw form has a fixed width: 32 bytes of r followed by 32 bytes of s, both with leading
  // zeros kept. Any other length is refused before the pointer arithmetic below.
  if (raw.size() != 2 * kP256FieldBytes) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, kP256FieldBytes, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + kP256FieldBytes, kP256FieldBytes, nullptr);
  std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
  // On success the signature object takes ownership of r and s. On failure they still belong to
  // this function, so they are freed by hand; BN_free accepts null, which covers the case where
  // only one was allocated.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // The first call only measures. The length varies because DER drops leading zeros and adds a
  // zero byte before a number whose top bit is set; for P-256 it is at most 72 bytes.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(len), '\0');
  // i2d advances the pointer it is given past what it wrote, hence a separate variable instead of
  // the buffer's own address.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != len) return std::nullopt;
  return der;
}

bool signature_verifies(const PublicKey& key, std::string_view signing_input, std::string_view signature) {
  // Declared outside the branch because `signature` is made to point into it and is read until the
  // end of the function.
  std::string der;
  if (key.type() == PublicKey::Type::EcP256) {
    auto converted = es256_der(signature);
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  EVP_PKEY* pkey = key.impl().key.get();
  // Success is exactly 1: OpenSSL returns 0 for a signature that does not match and may return a
  // negative value for other errors, which would count as true in a plain boolean test. Both
  // algorithms hash with SHA-256, and RSA keys use the default PKCS#1 v1.5 padding that RS256
  // calls for.
  bool ok = ctx &&
            EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()) == 1;
  // A failed verification leaves entries in the thread's OpenSSL error queue. Clearing them keeps
  // a later, unrelated failure from reporting them.
  ERR_clear_error();
  return ok;
}

// The match is exact and case-sensitive, so `none` and `rs256` both yield nullopt, which verify
// treats as an algorithm that is not accepted.
std::optional<Algorithm> parse_algorithm(std::string_view name) {
  if (name == "RS256") return Algorithm::RS256;
  if (name == "ES256") return Algorithm::ES256;
  return std::nullopt;
}

// Boost.JSON keeps a number in one of three kinds, so all three are tried; a number written as a
// text gives nullopt. Integers beyond 2^53 may be rounded.
std::optional<double> as_number(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// Decodes one part of the token into a JSON object of the record type T.
template <class T>
T decode_part(std::string_view part, std::string_view what) {
  // The text is parsed twice: first as a plain value, to give a clear message when it is not an
  // object, then into the record type, which applies the record's own rules.
  auto text = base64url_decode(part);
  if (!text) throw VerifyError("InvalidToken: the " + std::string(what) + " is not base64url");
  try {
    if (!platform::json::parse_value(*text).is_object())
      throw VerifyError("InvalidToken: the " + std::string(what) + " is not a JSON object");
    return platform::json::parse<T>(*text);
  } catch (const platform::json::ParseError& e) {
    throw VerifyError("InvalidToken: the " + std::string(what) + " is not JSON: " + e.what());
  } catch (const platform::json::ReadError& e) {
    throw VerifyError("InvalidToken: " + std::string(what) + ": " + e.message());
  }
}

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) {
  // Everything other than RS256 is named ES256, so a new algorithm must be added here as well as
  // in parse_algorithm and classify.
  return algorithm == Algorithm::RS256 ? "RS256" : "ES256";
}

PublicKey PublicKey::from_pem(std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw KeyError("cannot read the key: " + crypto::take_openssl_error("BIO_new_mem_buf"));
  EVP_PKEY* raw = nullptr;
  // The key type is left open, so the decoder may return a kind that is not supported; classify
  // narrows it afterwards.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, nullptr, EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder || OSSL_DECODER_from_bio(decoder.get(), bio.get()) != 1 || !raw)
    throw KeyError("cannot read the PEM public key: " + crypto::take_openssl_error("no public key found"));
  auto impl = std::make_shared<Impl>();
  // Ownership is taken before classify runs, because classify throws on an unsuitable key and the
  // raw pointer would then be lost.
  impl->key.reset(raw);
  Type type = classify(raw);
  return PublicKey(std::move(impl), type);
}

PublicKey PublicKey::from_jwk(std::string_view jwk_json) {
  boost::json::value parsed;
  try {
    parsed = platform::json::parse_value(jwk_json);
  } catch (const platform::json::ParseError& e) {
    throw KeyError(std::string("the JWK is not JSON: ") + e.what());
  }
  if (!parsed.is_object()) throw KeyError("the JWK is not a JSON object");
  const auto& jwk = parsed.get_object();
  const auto* kty = jwk.if_contains("kty");
  if (!kty || !kty->is_string()) throw KeyError("JWK member \"kty\" missing or not a text");
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld) throw KeyError("cannot build the key: " + crypto::take_openssl_error("OSSL_PARAM_BLD_new"));
  std::unique_ptr<EVP_PKEY, Impl::Deleter> key;
  if (kty->get_string() == "RSA") {
    // n and e must live until key_from_params returns, as the builder only refers to them.
    Bn n = bn_from(jwk_member(jwk, "n"));
    Bn e = bn_from(jwk_member(jwk, "e"));
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
      throw KeyError("cannot build the RSA key: " + crypto::take_openssl_error("OSSL_PARAM_BLD_push_BN"));
    key = key_from_params("RSA", bld.get());
  } else if (kty->get_string() == "EC") {
    const auto* crv = jwk.if_contains("crv");
    if (!crv || !crv->is_string() || crv->get_string() != "P-256")
      throw KeyError("only EC keys on the curve P-256 are accepted");
    std::string x = jwk_member(jwk, "x");
    std::string y = jwk_member(jwk, "y");
    // Coordinates have to be given at full width with leading zeros kept; a shortened one would
    // shift the boundary between x and y in the joined point.
    if (x.size() != kP256FieldBytes || y.size() != kP256FieldBytes)
      throw KeyError("P-256 coordinates must be 32 bytes each");
    // The uncompressed point encoding: the marker byte 4, then x, then y, 65 bytes in all.
    std::string point = "\x04" + x + y;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
      throw KeyError("cannot build the EC key: " + crypto::take_openssl_error("OSSL_PARAM_BLD_push"));
    key = key_from_params("EC", bld.get());
  } else {
    throw KeyError("unsupported JWK key type \"" + std::string(kty->get_string()) + "\"");
  }
  // A JWK passes the same test as a PEM key; for RSA this is where the minimum length is enforced.
  Type type = classify(key.get());
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  return PublicKey(std::move(impl), type);
}

// Returns the decoded payload text, not the parsed object. The checks run in a fixed order and the
// first failure decides the message, so a token with both a bad signature and an expired `exp`
// reports InvalidSignature.
std::string verify(std::string_view token, const PublicKey& key, const Validation& validation,
                   std::chrono::system_clock::time_point now) {
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // For `a.b.c` the dots are at 1 and 3, giving the parts `a`, `b` and `c`. Fewer than two dots
  // leaves `second` at npos, and a third dot is refused too.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    throw VerifyError("InvalidToken: a token has three parts separated by dots");
  std::string_view header_part = token.substr(0, first);
  std::string_view payload_part = token.substr(first + 1, second - first - 1);
  std::string_view signature_part = token.substr(second + 1);

  auto header = decode_part<jose::Header>(header_part, "header");
  auto algorithm = parse_algorithm(header.alg);
  if (!algorithm || std::find(validation.algorithms.begin(), validation.algorithms.end(), *algorithm) ==
                        validation.algorithms.end())
    throw VerifyError("InvalidAlgorithm: \"" + header.alg + "\" is not accepted");
  // The header comes from the token itself, so being on the accepted list is not enough: the
  // algorithm must also be the one that belongs to the key.
  if (*algorithm != key.algorithm())
    throw VerifyError("InvalidAlgorithm: \"" + header.alg + "\" does not fit the verification key");
  // Extensions that must be understood: none are supported, so any list is refused.
  if (header.crit) throw VerifyError("InvalidToken: critical header extensions are not supported");

  auto signature = base64url_decode(signature_part);
  if (!signature) throw VerifyError("InvalidToken: the signature is not base64url");
  // The signed text is the encoded header and payload with the dot between them, `a.b` in `a.b.c`,
  // taken unchanged from the token. No claim is read before this passes.
  if (!signature_verifies(key, token.substr(0, second), *signature)) throw VerifyError("InvalidSignature");

  auto claims = decode_part<jose::Registered>(payload_part, "payload");
  // Dereferencing is fine because decode_part has already thrown if this part does not decode.
  auto payload = *base64url_decode(payload_part);  // decoded once already
  auto object = platform::json::parse_value(payload).get_object();
  // Looks in the whole object rather than the record, so any claim name can be required. A claim
  // that is present but null counts as missing.
  for (const auto& name : validation.required_claims) {
    const auto* v = object.if_contains(name);
    if (!v || v->is_null()) throw VerifyError("Missing required claim: " + name);
  }

  const double now_s =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const double leeway = static_cast<double>(validation.leeway.count());
  // A missing `exp` or `nbf` passes its check; listing it in required_claims is what makes it
  // mandatory.
  if (validation.validate_exp && claims.exp) {
    auto exp = as_number(*claims.exp);
    if (!exp || !std::isfinite(*exp)) throw VerifyError("InvalidClaim: \"exp\" is not a number");
    // The bound itself still passes. With now at 1000 and a leeway of 60, an `exp` of 940 is
    // accepted and 939 is expired.
    if (*exp < now_s - leeway) throw VerifyError("ExpiredSignature");
  }
  if (validation.validate_nbf && claims.nbf) {
    auto nbf = as_number(*claims.nbf);
    if (!nbf || !std::isfinite(*nbf)) throw VerifyError("InvalidClaim: \"nbf\" is not a number");
    // The mirror case: with the same numbers an `nbf` of 1060 is accepted and 1061 is too early.
    if (*nbf > now_s + leeway) throw VerifyError("ImmatureSignature");
  }
  // Unlike the time claims, configuring an issuer makes `iss` mandatory even when required_claims
  // does not name it.
  if (validation.issuer) {
    if (!claims.iss) throw VerifyError("Missing required claim: iss");
    if (!claims.iss->is_string() || claims.iss->get_string() != *validation.issuer)
      throw VerifyError("InvalidIssuer");
  }
  if (validation.audiences && claims.aud) {
    const auto& accepted = *validation.audiences;
    auto fits = [&](const boost::json::value& v) {
      return v.is_string() && std::find(accepted.begin(), accepted.end(), v.get_string()) != accepted.end();
    };
    bool ok = false;
    if (claims.aud->is_string()) {
      ok = fits(*claims.aud);
    } else if (claims.aud->is_array()) {
      // The loop goes on after a match so that every element's type is checked: a list holding an
      // accepted text and a number is refused. An empty list matches nothing and ends in
      // InvalidAudience.
      for (const auto& v : claims.aud->get_array()) {
        if (!v.is_string()) throw VerifyError("InvalidClaim: \"aud\" holds a value that is not a text");
        ok = ok || fits(v);
      }
    } else {
      throw VerifyError("InvalidClaim: \"aud\" is neither a text nor a list of texts");
    }
    if (!ok) throw VerifyError("InvalidAudience");
  }
  return payload;
}

std::string base64url_encode(std::string_view data) {
  std::string out;
  // The exact length without padding: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended and spilling
  // into the neighbouring bits when shifted.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
    out += kUrlAlphabet[v & 63];
  }
  // A single remaining byte fills two characters, the low four bits of the second being zero: 0xFF
  // becomes `_w`, from the values 63 and 48.
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // One character over a multiple of four carries only 6 bits, less than a byte, so no data
  // encodes to such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = kUrlTable[c];
    if (v < 0) return std::nullopt;
    // Old bits are shifted out at the top of the unsigned buffer without harm, since at most the
    // lowest 12 are still needed.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits of the last symbol must be zero (one canonical text per value).
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace platform::jwt
