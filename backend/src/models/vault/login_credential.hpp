#pragma once
// The login identities of the vault as the UI sees them (never with a password or TOTP
// secret), and the bodies of their endpoints: website logins, identity-provider accounts
// and the sites signed into through such an account.
//
// Partial updates: an absent or null member keeps the stored value, except totp_secret,
// which has three states: absent keeps it, null (or "") removes it, a text replaces it.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::login_credential {

using platform::Uuid;
using platform::json::Timestamp;

// A website login. username_hint is the masked user name; has_totp tells whether a TOTP
// secret is stored.
struct LoginCredential {
  Uuid credential_id;
  std::string label;
  std::string site_host;
  std::string username_hint;
  bool has_totp = false;
  bool require_approval = true;
  Timestamp created_at;
  Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(LoginCredential, (),
                      (credential_id, label, site_host, username_hint, has_totp, require_approval, created_at,
                       updated_at))
ZARVO_JSON_RECORD(LoginCredential)

// site_host takes a host name or a URL; the host is kept in lower case without scheme,
// port or path. require_approval is on when absent.
struct CreateLoginRequest {
  std::string label;
  std::string site_host;
  std::string username;
  std::string password;
  std::optional<std::string> totp_secret;
  std::optional<bool> require_approval;
};
BOOST_DESCRIBE_STRUCT(CreateLoginRequest, (),
                      (label, site_host, username, password, totp_secret, require_approval))
ZARVO_JSON_RECORD(CreateLoginRequest)

struct UpdateLoginRequest {
  std::optional<std::string> label;
  std::optional<std::string> site_host;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::optional<std::string>> totp_secret;
  std::optional<bool> require_approval;
};
BOOST_DESCRIBE_STRUCT(UpdateLoginRequest, (),
                      (label, site_host, username, password, totp_secret, require_approval))
ZARVO_JSON_RECORD(UpdateLoginRequest)

// An identity-provider account ("google" unless named otherwise). account_name is the
// name the provider knows the account by, shown in full.
struct ProviderAccount {
  Uuid account_id;
  std::string provider;
  std::string label;
  std::string account_name;
  bool has_totp = false;
  Timestamp created_at;
  Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(ProviderAccount, (),
                      (account_id, provider, label, account_name, has_totp, created_at, updated_at))
ZARVO_JSON_RECORD(ProviderAccount)

struct CreateProviderAccountRequest {
  std::optional<std::string> provider;
  std::string label;
  std::string account_name;
  std::string password;
  std::optional<std::string> totp_secret;
};
BOOST_DESCRIBE_STRUCT(CreateProviderAccountRequest, (),
                      (provider, label, account_name, password, totp_secret))
ZARVO_JSON_RECORD(CreateProviderAccountRequest)

struct UpdateProviderAccountRequest {
  std::optional<std::string> provider;
  std::optional<std::string> label;
  std::optional<std::string> account_name;
  std::optional<std::string> password;
  std::optional<std::optional<std::string>> totp_secret;
};
BOOST_DESCRIBE_STRUCT(UpdateProviderAccountRequest, (),
                      (provider, label, account_name, password, totp_secret))
ZARVO_JSON_RECORD(UpdateProviderAccountRequest)

// A site signed into through one of the user's provider accounts; the account's label
// and name come along for display.
struct FederatedLogin {
  Uuid federated_login_id;
  std::string site_host;
  Uuid provider_account_id;
  std::string provider;
  std::string account_label;
  std::string account_name;
  std::string label;
  bool require_approval = true;
  Timestamp created_at;
  Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(FederatedLogin, (),
                      (federated_login_id, site_host, provider_account_id, provider, account_label,
                       account_name, label, require_approval, created_at, updated_at))
ZARVO_JSON_RECORD(FederatedLogin)

struct CreateFederatedLoginRequest {
  std::string site_host;
  Uuid provider_account_id;
  std::optional<std::string> label;
  std::optional<bool> require_approval;
};
BOOST_DESCRIBE_STRUCT(CreateFederatedLoginRequest, (),
                      (site_host, provider_account_id, label, require_approval))
ZARVO_JSON_RECORD(CreateFederatedLoginRequest)

struct UpdateFederatedLoginRequest {
  std::optional<std::string> site_host;
  std::optional<Uuid> provider_account_id;
  std::optional<std::string> label;
  std::optional<bool> require_approval;
};
BOOST_DESCRIBE_STRUCT(UpdateFederatedLoginRequest, (),
                      (site_host, provider_account_id, label, require_approval))
ZARVO_JSON_RECORD(UpdateFederatedLoginRequest)

// What the browser tools see of the logins that apply to a page: labels and masked user
// names, never a secret.
struct LoginMatch {
  Uuid credential_id;
  std::string label;
  std::string site_host;
  std::string username_hint;
  bool has_totp = false;
  bool require_approval = true;
};
BOOST_DESCRIBE_STRUCT(LoginMatch, (),
                      (credential_id, label, site_host, username_hint, has_totp, require_approval))
ZARVO_JSON_RECORD(LoginMatch)

}  // namespace zarvo_backend::models::login_credential
