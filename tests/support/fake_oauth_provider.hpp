#pragma once
// Gmail, LinkedIn and Reddit as local fakes on one scripted HTTP server (FakeLlmServer): their
// consent pages (a redirect back to the redirect_uri with a code and the state), token
// endpoints (form bodies, the authorization-code and refresh grants; basic client
// authentication for Reddit), user-info endpoints, Gmail's send (the raw message decoded),
// LinkedIn's Posts API (refused without the version header) and Reddit's submit.
//
//   zarvo_test::FakeOAuthProvider fake;
//   state.integration_endpoints = fake.endpoints();
//   fake.script("/gmail/v1/users/me/messages/send", Reply::json(401, "{}"));  // once, first
//   ... the tokens it issued are "access-1", "access-2", ... and "refresh-1", ...
//   fake.gmail_messages();   // the decoded messages, in arrival order

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/integrations/provider_endpoints.hpp"
#include "support/fake_llm_server.hpp"

namespace zarvo_test {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded pairs, decoded.
FormPairs parse_form(std::string_view body);
std::optional<std::string> form_value(const FormPairs& form, std::string_view name);
// Base64url without padding, decoded; none when it is not.
std::optional<std::string> base64url_decode(std::string_view text);

struct FakeOAuthOptions {
  std::string client_id = "client id&1";
  std::string client_secret = "client-secret-1";
  std::uint64_t expires_in = 3600;
  // The code exchange answers a refresh token.
  bool issue_refresh_token = true;
};

class FakeOAuthProvider {
 public:
  explicit FakeOAuthProvider(FakeOAuthOptions options = {});

  // Every endpoint of the three providers on this server.
  zarvo_backend::services::integrations::ProviderEndpoints endpoints() const;
  std::string url(std::string_view path = "") const { return server_.url(path); }

  // A reply for the next request to `path` (without query), before the fake's own answer.
  void script(const std::string& path, Reply reply);
  void set_options(FakeOAuthOptions options);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The requests to `path`, in arrival order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::vector<std::string> gmail_messages() const;
  // The access tokens issued so far.
  int tokens_issued() const;
  FakeLlmServer& server() { return server_; }

 private:
  std::optional<Reply> answer(const RecordedRequest& request);
  Reply token_answer(const RecordedRequest& request, std::string_view path);

  mutable std::mutex mutex_;  // guards everything up to server_
  FakeOAuthOptions options_;
  std::map<std::string, std::deque<Reply>> scripted_;
  std::vector<std::string> gmail_messages_;
  int issued_ = 0;
  int messages_ = 0;
  int codes_ = 0;
  // Last, so it goes first: its threads, which answer from the members above, are joined
  // before those go.
  FakeLlmServer server_;
};

}  // namespace zarvo_test
