#pragma once
// Verification of compact JWS tokens (JWT) signed with RS256 or ES256 against one given
// public key, over OpenSSL 3. Only verification: the system never issues tokens.
//
//   auto key = platform::jwt::PublicKey::from_pem(pem_text);
//   platform::jwt::Validation v;
//   v.algorithms = {platform::jwt::Algorithm::ES256};
//   v.audiences = std::vector<std::string>{"authenticated"};
//   std::string payload = platform::jwt::verify(token, key, v);  // throws VerifyError
//
// The payload comes back as the decoded JSON text so that the caller reads its own claim
// record from it (with the record reader's duplicate-member refusal).

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::jwt {

enum class Algorithm { RS256, ES256 };

// "RS256" / "ES256".
std::string_view algorithm_name(Algorithm algorithm);

// A key that cannot be read or that no supported algorithm can use.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A token that does not pass verification. what() is a short description for the log
// ("ExpiredSignature", "InvalidSignature", "InvalidAlgorithm", ...).
class VerifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An RSA public key (for RS256) or an EC P-256 public key (for ES256). Immutable and
// safe to share between threads; copies share the key.
class PublicKey {
 public:
  enum class Type { Rsa, EcP256 };

  // A PEM "PUBLIC KEY" (SubjectPublicKeyInfo) or "RSA PUBLIC KEY" block. Throws KeyError
  // for unreadable text and for keys of another kind (EC keys on other curves, DSA, ...).
  static PublicKey from_pem(std::string_view pem);
  // A JSON Web Key: {"kty":"RSA","n","e"} or {"kty":"EC","crv":"P-256","x","y"}.
  // Throws KeyError.
  static PublicKey from_jwk(std::string_view jwk_json);

  Type type() const { return type_; }
  // The algorithm that fits the key's type.
  Algorithm algorithm() const { return type_ == Type::Rsa ? Algorithm::RS256 : Algorithm::ES256; }

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  PublicKey(std::shared_ptr<const Impl> impl, Type type) : impl_(std::move(impl)), type_(type) {}
  std::shared_ptr<const Impl> impl_;
  Type type_;
};

struct Validation {
  // The algorithms a token's header may name; any other ("none", "HS256", ...) is refused.
  std::vector<Algorithm> algorithms;
  // Claims that must be present in the payload. "exp" must moreover be a number.
  std::vector<std::string> required_claims = {"exp"};
  // How far in the past "exp" (and in the future "nbf") may lie and still pass.
  std::chrono::seconds leeway{60};
  bool validate_exp = true;
  bool validate_nbf = false;
  // When set, an "aud" claim (a text, or a list of texts) must name one of these. A token
  // without "aud" passes unless "aud" is a required claim.
  std::optional<std::vector<std::string>> audiences;
  // When set, "iss" must be present and equal to it.
  std::optional<std::string> issuer;
};

// Verifies `token` (header.payload.signature, base64url without padding) against `key`
// at the time `now`, and returns the decoded payload text (a JSON object). Throws
// VerifyError.
std::string verify(std::string_view token, const PublicKey& key, const Validation& validation,
                   std::chrono::system_clock::time_point now);
inline std::string verify(std::string_view token, const PublicKey& key, const Validation& validation) {
  return verify(token, key, validation, std::chrono::system_clock::now());
}

// Unpadded base64url (RFC 4648 section 5), as the parts of a token are written.
std::string base64url_encode(std::string_view data);
// Refuses padding, other symbols and a length that leaves a lone symbol.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace platform::jwt
