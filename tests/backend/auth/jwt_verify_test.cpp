// The JWS verification layer: signatures, algorithms, expiry with its leeway, audience
// and issuer, and malformed tokens, with keys and tokens made here by OpenSSL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "auth_test_support.hpp"
#include "platform/jwt.hpp"

namespace {

namespace jwt = platform::jwt;
using zarvo_auth_test::sign;
using zarvo_auth_test::TestKey;

constexpr long long kNow = 1'800'000'000;
const auto kNowTp = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

// `extra` is pasted unescaped before the closing brace, so it must bring its own leading comma.
// For example, `,"aud":5` gives an object that ends in `"exp":1800000100,"aud":5}` when exp is
// kNow + 100.
std::string claims(long long exp, const std::string& extra = "") {
  return R"({"sub":"11111111-2222-3333-4444-555555555555","exp":)" + std::to_string(exp) + extra + "}";
}

// Sets nothing but the algorithms, so the tests also pin the defaults of Validation: exp is
// required and has 60 s of leeway, while nbf, audience and issuer are not checked.
jwt::Validation accepting(std::vector<jwt::Algorithm> algorithms) {
  jwt::Validation v;
  v.algorithms = std::move(algorithms);
  return v;
}

// The outcome of a verification: the payload, or the error's text.
std::string outcome(const std::string& token, const jwt::PublicKey& key, const jwt::Validation& v) {
  // Catches VerifyError alone. An exception of another type leaves the function and fails the
  // test, so a wrong error type cannot pass as a matching text.
  try {
    jwt::verify(token, key, v, kNowTp);
    return "ok";
  } catch (const jwt::VerifyError& e) {
    return e.what();
  }
}

// The keys are made once for the suite and shared by its tests through static pointers. Tests must
// treat them as read-only, since a change would carry over into whichever test runs next.
class JwtVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ec_ = new TestKey(TestKey::ec());
    // A second key of the same kind as the first. A token signed with it fits the algorithm and
    // the key type, so the signature check alone can refuse it.
    other_ec_ = new TestKey(TestKey::ec());
    rsa_ = new TestKey(TestKey::rsa());
  }
  // Runs once after the last test of the suite, which is why the keys are released here and not in
  // a per-test TearDown.
  static void TearDownTestSuite() {
    delete ec_;
    delete other_ec_;
    delete rsa_;
  }
  static TestKey* ec_;
  static TestKey* other_ec_;
  static TestKey* rsa_;
};
// Static storage starts these pointers as null. They hold keys only between SetUpTestSuite and
// TearDownTestSuite, so nothing that runs at static initialisation may use them.
TestKey* JwtVerify::ec_;
TestKey* JwtVerify::other_ec_;
TestKey* JwtVerify::rsa_;

TEST_F(JwtVerify, ValidTokensReturnTheirPayload) {
  auto ec = jwt::PublicKey::from_pem(ec_->public_pem);
  auto rsa = jwt::PublicKey::from_pem(rsa_->public_pem);
  EXPECT_EQ(ec.type(), jwt::PublicKey::Type::EcP256);
  EXPECT_EQ(rsa.type(), jwt::PublicKey::Type::Rsa);
  // Both algorithms are allowed for both keys, so each token has to be matched to its key through
  // the algorithm its header names.
  auto both = accepting({jwt::Algorithm::RS256, jwt::Algorithm::ES256});
  // The result is compared as exact text: verify hands back the decoded payload as it was signed,
  // not a JSON value written out again.
  EXPECT_EQ(jwt::verify(sign(*ec_, "ES256", claims(kNow + 100)), ec, both, kNowTp), claims(kNow + 100));
  EXPECT_EQ(jwt::verify(sign(*rsa_, "RS256", claims(kNow + 100)), rsa, both, kNowTp), claims(kNow + 100));
}

TEST_F(JwtVerify, TableOfTokenCases) {
  auto ec = jwt::PublicKey::from_pem(ec_->public_pem);
  auto rsa = jwt::PublicKey::from_pem(rsa_->public_pem);
  // An accepted algorithm is not enough. The DER row is signed with the right key, yet gets
  // InvalidSignature because ES256 expects the bare r and s values side by side.
  auto es_only = accepting({jwt::Algorithm::ES256});
  // With RS256 on the list, the row that sends an RS256 token to the EC key gets past the list and
  // is refused by the key's type, which has its own message.
  auto both = accepting({jwt::Algorithm::RS256, jwt::Algorithm::ES256});
  // This and the variants below are copies that differ from their base in one setting, so a
  // changed outcome can be put down to that setting.
  auto with_aud = es_only;
  // The aud claim may be one text or a list, and one match in the list is enough. A token without
  // aud still passes when audiences are set; a number is an InvalidClaim, not an InvalidAudience.
  with_aud.audiences = std::vector<std::string>{"authenticated"};
  auto with_iss = both;
  // Unlike aud, the issuer must be present once it is configured: a token without iss gets
  // "Missing required claim: iss", and a different one gets InvalidIssuer.
  with_iss.issuer = "https://id.example/realms/acme";
  auto no_exp_needed = es_only;
  // An empty list lifts the demand for exp, so a payload of just `{"sub":"x"}` passes. Under the
  // default list the same payload is refused, and an exp of null counts as missing.
  no_exp_needed.required_claims = {};
  auto with_nbf = es_only;
  // The two nbf rows carry the same claims, with nbf 100,000,000 s after kNow. They differ in this
  // flag alone: "ok" without it, ImmatureSignature with it.
  with_nbf.validate_nbf = true;
  // Used by the padded-header row. These 27 bytes encode to exactly 36 characters, so the "="
  // added there is surplus in every base64 variant and must be refused before the header is read
  // as JSON.
  const std::string good_header = R"({"alg":"ES256","typ":"JWT"})";

  // Key and validation are held as pointers to the locals above, so those must outlive the table
  // and must not be changed while it runs.
  struct Case {
    std::string name;
    std::string token;
    const jwt::PublicKey* key;
    const jwt::Validation* validation;
    std::string expected;
  };
  // The leeway is inclusive: with kNow at 1800000000, an exp of 1799999940 (60 s ago) still passes
  // and 1799999939 (61 s ago) is expired. Where sign gets a header text of its own, that text
  // replaces the usual header, so the header can disagree with the way the token was signed. Rows
  // ending in ".AA" carry a dummy signature, and their expected texts show that header faults are
  // reported ahead of signature faults.
  const std::vector<Case> cases = {
      {"exp in the future", sign(*ec_, "ES256", claims(kNow + 1)), &ec, &es_only, "ok"},
      {"exp 30 s ago, inside the leeway", sign(*ec_, "ES256", claims(kNow - 30)), &ec, &es_only, "ok"},
      {"exp exactly 60 s ago", sign(*ec_, "ES256", claims(kNow - 60)), &ec, &es_only, "ok"},
      {"exp 61 s ago", sign(*ec_, "ES256", claims(kNow - 61)), &ec, &es_only, "ExpiredSignature"},
      {"exp as a fraction", sign(*ec_, "ES256", R"({"exp":1800000000.5})"), &ec, &es_only, "ok"},
      {"exp missing", sign(*ec_, "ES256", R"({"sub":"x"})"), &ec, &es_only, "Missing required claim: exp"},
      {"exp null", sign(*ec_, "ES256", R"({"exp":null})"), &ec, &es_only, "Missing required claim: exp"},
      {"exp a text", sign(*ec_, "ES256", R"({"exp":"1900000000"})"), &ec, &es_only,
       "InvalidClaim: \"exp\" is not a number"},
      {"exp missing, not required", sign(*ec_, "ES256", R"({"sub":"x"})"), &ec, &no_exp_needed, "ok"},
      {"exp given twice", sign(*ec_, "ES256", R"({"exp":1,"exp":1900000000})"), &ec, &es_only,
       "InvalidToken: payload: duplicate field `exp`"},
      {"nbf ignored by default", sign(*ec_, "ES256", claims(kNow + 100, R"(,"nbf":1900000000)")), &ec,
       &es_only, "ok"},
      {"nbf checked when asked", sign(*ec_, "ES256", claims(kNow + 100, R"(,"nbf":1900000000)")), &ec,
       &with_nbf, "ImmatureSignature"},
      {"alg none", sign(*ec_, "none", claims(kNow + 100)), &ec, &both,
       "InvalidAlgorithm: \"none\" is not accepted"},
      {"HS256 keyed with the public key",
       sign(*ec_, "HS256", R"({"alg":"HS256"})", claims(kNow + 100), ec_->public_pem), &ec, &both,
       "InvalidAlgorithm: \"HS256\" is not accepted"},
      {"RS256 where only ES256 is accepted", sign(*rsa_, "RS256", claims(kNow + 100)), &rsa, &es_only,
       "InvalidAlgorithm: \"RS256\" is not accepted"},
      {"RS256 header against an EC key", sign(*rsa_, "RS256", claims(kNow + 100)), &ec, &both,
       "InvalidAlgorithm: \"RS256\" does not fit the verification key"},
      {"alg in lower case", sign(*ec_, "ES256", R"({"alg":"es256"})", claims(kNow + 100)), &ec, &both,
       "InvalidAlgorithm: \"es256\" is not accepted"},
      {"header without alg", sign(*ec_, "ES256", R"({"typ":"JWT"})", claims(kNow + 100)), &ec, &both,
       "InvalidToken: header: missing field `alg`"},
      {"critical extension",
       sign(*ec_, "ES256", R"({"alg":"ES256","crit":["b64"],"b64":false})", claims(kNow + 100)), &ec, &both,
       "InvalidToken: critical header extensions are not supported"},
      {"signed by another key", sign(*other_ec_, "ES256", claims(kNow + 100)), &ec, &es_only,
       "InvalidSignature"},
      {"DER signature instead of r||s", zarvo_auth_test::sign_es256_der(*ec_, claims(kNow + 100)), &ec,
       &es_only, "InvalidSignature"},
      {"aud matches", sign(*ec_, "ES256", claims(kNow + 100, R"(,"aud":"authenticated")")), &ec, &with_aud,
       "ok"},
      {"aud list holds it", sign(*ec_, "ES256", claims(kNow + 100, R"(,"aud":["other","authenticated"])")),
       &ec, &with_aud, "ok"},
      {"aud names another", sign(*ec_, "ES256", claims(kNow + 100, R"(,"aud":"other")")), &ec, &with_aud,
       "InvalidAudience"},
      {"aud list without it", sign(*ec_, "ES256", claims(kNow + 100, R"(,"aud":["a","b"])")), &ec, &with_aud,
       "InvalidAudience"},
      {"aud a number", sign(*ec_, "ES256", claims(kNow + 100, R"(,"aud":5)")), &ec, &with_aud,
       "InvalidClaim: \"aud\" is neither a text nor a list of texts"},
      {"aud absent", sign(*ec_, "ES256", claims(kNow + 100)), &ec, &with_aud, "ok"},
      {"aud not checked", sign(*ec_, "ES256", claims(kNow + 100, R"(,"aud":"other")")), &ec, &es_only, "ok"},
      {"iss matches", sign(*rsa_, "RS256", claims(kNow + 100, R"(,"iss":"https://id.example/realms/acme")")),
       &rsa, &with_iss, "ok"},
      {"iss differs", sign(*rsa_, "RS256", claims(kNow + 100, R"(,"iss":"https://id.example/realms/other")")),
       &rsa, &with_iss, "InvalidIssuer"},
      {"iss missing", sign(*rsa_, "RS256", claims(kNow + 100)), &rsa, &with_iss,
       "Missing required claim: iss"},
      {"empty token", "", &ec, &es_only, "InvalidToken: a token has three parts separated by dots"},
      {"four parts", sign(*ec_, "ES256", claims(kNow + 100)) + ".x", &ec, &es_only,
       "InvalidToken: a token has three parts separated by dots"},
      {"padded header",
       jwt::base64url_encode(good_header) + "=." + jwt::base64url_encode(claims(kNow)) + ".AA", &ec, &es_only,
       "InvalidToken: the header is not base64url"},
      {"header not JSON", jwt::base64url_encode("{alg") + "." + jwt::base64url_encode(claims(kNow)) + ".AA",
       &ec, &es_only, "InvalidToken: the header is not JSON: "},
      {"header an array",
       jwt::base64url_encode(R"(["ES256"])") + "." + jwt::base64url_encode(claims(kNow)) + ".AA", &ec,
       &es_only, "InvalidToken: the header is not a JSON object"},
      {"payload an array", sign(*ec_, "ES256", R"([1900000000])"), &ec, &es_only,
       "InvalidToken: the payload is not a JSON object"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message. Without it a failed comparison would show two
    // texts but not the row they came from.
    SCOPED_TRACE(c.name);
    auto got = outcome(c.token, *c.key, *c.validation);
    // An expected text that ends in ": " is a prefix, because what follows is the JSON parser's
    // own wording. Other rows must match in full, so a new row should end in ": " only when that
    // is meant.
    if (c.expected.ends_with(": "))
      EXPECT_THAT(got, ::testing::StartsWith(c.expected));
    else
      EXPECT_EQ(got, c.expected);
  }
}

TEST_F(JwtVerify, ChangedPayloadBreaksTheSignature) {
  auto ec = jwt::PublicKey::from_pem(ec_->public_pem);
  auto token = sign(*ec_, "ES256", claims(kNow + 100));
  // The two dots bound the payload. For "h.p.s" they are at 1 and 3, so substr(0, 2) gives "h."
  // and substr(3) gives ".s", and a new payload fits between them with both dots kept.
  auto first = token.find('.'), second = token.rfind('.');
  auto forged =
      token.substr(0, first + 1) + jwt::base64url_encode(claims(kNow + 100000)) + token.substr(second);
  // The new payload is well formed and expires later than the old one, so the signature is the
  // only thing left that can refuse it.
  EXPECT_EQ(outcome(forged, ec, accepting({jwt::Algorithm::ES256})), "InvalidSignature");
  // And a flipped bit of the signature itself.
  auto sig = *jwt::base64url_decode(token.substr(second + 1));
  // An ES256 signature is 64 bytes, r in the first 32 and s in the rest, so byte 10 lies within r.
  // The length stays right, which keeps this a failed check and not a malformed signature.
  sig[10] = static_cast<char>(sig[10] ^ 1);
  EXPECT_EQ(outcome(token.substr(0, second + 1) + jwt::base64url_encode(sig), ec,
                    accepting({jwt::Algorithm::ES256})),
            "InvalidSignature");
}

TEST(JwtKeys, UnfitKeysAreRefused) {
  // A sound key on the wrong curve. It has to be refused on loading, so that no PublicKey exists
  // that could never fit ES256.
  EXPECT_THROW(jwt::PublicKey::from_pem(TestKey::ec("P-384").public_pem), jwt::KeyError);
  EXPECT_THROW(jwt::PublicKey::from_pem(TestKey::rsa(1024).public_pem), jwt::KeyError);
  // The PEM frame is intact and "AAAA" is proper base64, but its three zero bytes are no key
  // structure. This reaches the step after the PEM frame is read, unlike the empty text below.
  EXPECT_THROW(jwt::PublicKey::from_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
               jwt::KeyError);
  EXPECT_THROW(jwt::PublicKey::from_pem(""), jwt::KeyError);
  EXPECT_THROW(jwt::PublicKey::from_jwk(R"({"kty":"EC","crv":"P-384","x":"AA","y":"AA"})"), jwt::KeyError);
  // A symmetric key has no public half, so its key type is refused when a verification key is
  // asked for.
  EXPECT_THROW(jwt::PublicKey::from_jwk(R"({"kty":"oct","k":"AAAA"})"), jwt::KeyError);
  // A point that is not on the curve.
  std::string zeros = jwt::base64url_encode(std::string(31, '\0') + "\x01");
  // Each coordinate is 31 zero bytes and a 1, so it has the full 32 bytes and stands for the
  // number 1. The point (1, 1) does not satisfy the P-256 equation, so the refusal comes from the
  // point and not from a wrong length.
  EXPECT_THROW(
      jwt::PublicKey::from_jwk(R"({"kty":"EC","crv":"P-256","x":")" + zeros + R"(","y":")" + zeros + "\"}"),
      jwt::KeyError);
}

// The ES256 example of RFC 7515 (appendix A.3): an outside token and key.
TEST(JwtKeys, PublishedEs256ExampleVerifies) {
  auto key = jwt::PublicKey::from_jwk(
      R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
      R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
  const std::string token =
      "eyJhbGciOiJFUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
      "cnVlfQ.DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
  jwt::Validation v;
  v.algorithms = {jwt::Algorithm::ES256};
  // The issuer check is switched on as well, so the published token has to pass it along with the
  // signature and the expiry.
  v.issuer = "joe";
  // The clock is set to the token's own expiry, as the real time is long past it. At this second
  // it passes; 61 s later is one second beyond the 60 s leeway and throws.
  auto then = std::chrono::system_clock::time_point(std::chrono::seconds(1300819380));
  EXPECT_THAT(jwt::verify(token, key, v, then), ::testing::HasSubstr("\"iss\":\"joe\""));
  EXPECT_THROW(jwt::verify(token, key, v, then + std::chrono::seconds(61)), jwt::VerifyError);
}

TEST(JwtBase64Url, RoundTripsAndRefusesNonCanonicalText) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so each length of the final group. The last
  // entry gives its size explicitly, because a plain literal would end at the NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                       std::string("\xff\xfe\x00", 3)})
    EXPECT_EQ(jwt::base64url_decode(jwt::base64url_encode(s)), s);
  // The 16 bits split into 62, 63 and, after two zero bits are added, 60. These map to "-", "_"
  // and "8", so both characters that set this alphabet apart from plain base64 appear.
  EXPECT_EQ(jwt::base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(jwt::base64url_decode("Zg=="));
  // One character carries 6 bits, which is less than a byte, so no input can encode to this
  // length.
  EXPECT_FALSE(jwt::base64url_decode("Z"));
  // "Zg" and "Zh" both hold the byte "f" in their first 8 bits; "h" leaves 0001 in the last four
  // where the encoder writes 0000. Refusing it keeps one text for each byte string.
  EXPECT_FALSE(jwt::base64url_decode("Zh"));  // unused bits set
  EXPECT_FALSE(jwt::base64url_decode("+/"));
}

}  // namespace
