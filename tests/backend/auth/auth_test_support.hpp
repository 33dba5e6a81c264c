#pragma once
// Test keys and token signing over OpenSSL (independent of the verifier under test), a
// backend served on 127.0.0.1 with a chosen state, and scoped environment variables.

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "platform/http_server.hpp"
#include "support/test_util.hpp"

namespace zarvo_auth_test {

// Defined where the key functions are: the files that include this one need only the type.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};

// A freshly generated key pair.
struct TestKey {
  std::unique_ptr<EVP_PKEY, PkeyFree> pair;
  std::string public_pem;

  static TestKey ec(const char* curve = "P-256");
  static TestKey rsa(unsigned bits = 2048);
};

// A compact token: base64url(header).base64url(payload).signature, signed for `alg`:
// "ES256" (raw r||s), "RS256", "HS256" (HMAC with `hmac_secret`), or "none" (no signature).
std::string sign(const TestKey& key, const std::string& alg, const std::string& header_json,
                 const std::string& payload_json, const std::string& hmac_secret = {});
// Same with the usual header {"alg":alg,"typ":"JWT"}.
std::string sign(const TestKey& key, const std::string& alg, const std::string& payload_json);
// The ES256 signature left in OpenSSL's DER form instead of the raw r||s of JWS.
std::string sign_es256_der(const TestKey& key, const std::string& payload_json);

// Unix seconds now.
long long now_s();

// Sets (or with nullptr unsets) an environment variable for the scope.
using ScopedEnv = zarvo_test::ScopedEnv;

// The backend router over `state`, served on 127.0.0.1 with a port of its own.
class RunningBackend {
 public:
  explicit RunningBackend(zarvo_backend::AppState state);
  ~RunningBackend();
  std::string url(const std::string& path) const;
  const zarvo_backend::AppState& state() const { return state_; }

 private:
  zarvo_backend::AppState state_;
  std::unique_ptr<platform::http::Server> server_;
};

// A state on `pool` with one connection "default" (and the optional extra ones).
zarvo_backend::AppState state_on(std::shared_ptr<platform::pg::Pool> pool);

// Log lines seen while alive.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  std::vector<std::string> matching(const std::string& needle);

 private:
  int id_;
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace zarvo_auth_test
