/*
 * Makes throwaway keys and tokens and runs a real HTTP backend for the authentication tests. A
 * token is built by joining the encoded header and payload with a dot, signing exactly that text
 * and appending the encoded signature, with ECDSA output converted from DER to the fixed-width
 * form of JWS where that is wanted. The backend binds its port before its router is built, so the
 * state handed to the router already holds the port number.
 */
#include "auth_test_support.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <stdexcept>

#include "connection_registry.hpp"
#include "platform/jwt.hpp"
#include "platform/log.hpp"
#include "router.hpp"

namespace zarvo_auth_test {

void PkeyFree::operator()(EVP_PKEY* k) const {
  EVP_PKEY_free(k);
}

namespace {

std::string public_pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PUBKEY(bio, key) != 1) throw std::runtime_error("PEM_write_bio_PUBKEY");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, because data points into the buffer that the BIO owns.
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

// The first EVP_DigestSign call has no output buffer and yields the largest possible size; the
// second one signs. The key type decides the result: DER-encoded ECDSA for EC, PKCS#1 v1.5 for
// RSA.
std::string digest_sign(EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    throw std::runtime_error("EVP_DigestSign setup");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("EVP_DigestSign");
  EVP_MD_CTX_free(ctx);
  // A DER signature varies in length: for P-256 the bound is 72 bytes and a signature may take 70,
  // so the unused tail is cut off.
  sig.resize(len);
  return sig;
}

std::string der_to_raw(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) throw std::runtime_error("d2i_ECDSA_SIG");
  std::string raw(64, '\0');
  // Left-pads with zeros: an r of 31 bytes gets one leading zero byte, and s still starts at
  // offset 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

}  // namespace

TestKey TestKey::ec(const char* curve) {
  TestKey k;
  k.pair.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!k.pair) throw std::runtime_error("EC keygen");
  k.public_pem = public_pem_of(k.pair.get());
  return k;
}

TestKey TestKey::rsa(unsigned bits) {
  TestKey k;
  // EVP_PKEY_Q_keygen is variadic and reads a size_t for RSA, so the argument must be passed in
  // exactly that type.
  k.pair.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!k.pair) throw std::runtime_error("RSA keygen");
  k.public_pem = public_pem_of(k.pair.get());
  return k;
}

// alg picks the signing method while header_json is encoded as given, so the two may disagree.
// HS256 leaves key unused. An alg outside the three branches leaves the signature empty, and the
// token then ends in a dot.
std::string sign(const TestKey& key, const std::string& alg, const std::string& header_json,
                 const std::string& payload_json, const std::string& hmac_secret) {
  using platform::jwt::base64url_encode;
  std::string input = base64url_encode(header_json) + "." + base64url_encode(payload_json);
  std::string sig;
  if (alg == "ES256") {
    sig = der_to_raw(digest_sign(key.pair.get(), input));
  } else if (alg == "RS256") {
    sig = digest_sign(key.pair.get(), input);
  } else if (alg == "HS256") {
    unsigned char mac[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), hmac_secret.data(), static_cast<int>(hmac_secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    sig.assign(reinterpret_cast<char*>(mac), len);
  }
  return input + "." + base64url_encode(sig);
}

std::string sign(const TestKey& key, const std::string& alg, const std::string& payload_json) {
  return sign(key, alg, R"({"alg":")" + alg + R"(","typ":"JWT"})", payload_json);
}

std::string sign_es256_der(const TestKey& key, const std::string& payload_json) {
  using platform::jwt::base64url_encode;
  std::string input = base64url_encode(R"({"alg":"ES256"})") + "." + base64url_encode(payload_json);
  return input + "." + base64url_encode(digest_sign(key.pair.get(), input));
}

long long now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RunningBackend::RunningBackend(zarvo_backend::AppState state) : state_(std::move(state)) {
  server_ = std::make_unique<platform::http::Server>();
  // Port 0 lets the system pick a free port, so several backends can run side by side.
  server_->bind("127.0.0.1", 0);
  state_.server_port = std::make_shared<std::atomic<std::uint16_t>>(server_->local_port());
  server_->serve(zarvo_backend::create_router(state_));
}

RunningBackend::~RunningBackend() {
  server_.reset();
}

std::string RunningBackend::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->local_port()) + path;
}

zarvo_backend::AppState state_on(std::shared_ptr<platform::pg::Pool> pool) {
  zarvo_backend::AppState state;
  state.pool = pool;
  auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
  registry->add({"default", "Local", pool, std::nullopt, std::nullopt});
  state.connections = registry;
  return state;
}

LogLines::LogLines() {
  id_ = platform::log::add_observer([this](platform::log::Level, std::string_view, std::string_view line) {
    // The callback may run on another thread than matching(), hence the lock around the shared
    // vector.
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogLines::~LogLines() {
  // Unregistered while mutex_ and lines_, which the callback uses, still exist.
  platform::log::remove_observer(id_);
}

std::vector<std::string> LogLines::matching(const std::string& needle) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace zarvo_auth_test
