#pragma once
// The login identities of a user's vault: website logins (table login_credentials),
// identity-provider accounts (provider_accounts) and the sites signed into through such an
// account (federated_logins). A login keeps its user name, password and optional TOTP
// secret as one encrypted JSON object, a provider account its password and optional TOTP
// secret; lists show labels, hosts, a masked user name and whether a TOTP secret is
// stored, never a secret.
//
// Every statement is scoped by the user id it is given: another user's row is the same as
// a missing one. Changes to an encrypted object are read, decrypted, merged and encrypted
// again under a row lock in one transaction, so concurrent changes of different members
// all survive. Failures throw AppError (bad request naming the member, not found, conflict,
// the helper's internal error, the database variant); no error text holds a secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/vault/login_credential.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::login_credential_service {

using models::login_credential::CreateFederatedLoginRequest;
using models::login_credential::CreateLoginRequest;
using models::login_credential::CreateProviderAccountRequest;
using models::login_credential::FederatedLogin;
using models::login_credential::LoginCredential;
using models::login_credential::LoginMatch;
using models::login_credential::ProviderAccount;
using models::login_credential::UpdateFederatedLoginRequest;
using models::login_credential::UpdateLoginRequest;
using models::login_credential::UpdateProviderAccountRequest;

inline constexpr std::size_t kMaxLabelChars = 200;
inline constexpr std::size_t kMaxUsernameBytes = 1024;
inline constexpr std::size_t kMaxPasswordBytes = 4096;
inline constexpr std::size_t kMaxTotpSecretChars = 256;

// Website logins, by site and label.
std::vector<LoginCredential> list_logins(platform::pg::Pool& pool, const platform::Uuid& user_id);
// Refuses (bad request) an empty or over-long label, user name or password, a site_host
// without a host or that is a public suffix, and a TOTP secret that is not base32; a label
// already used for the site is a conflict.
LoginCredential create_login(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const CreateLoginRequest& request);
// Only a new user name, password or TOTP secret encrypts the object again (with a fresh
// nonce); a change of label, site or approval leaves the ciphertext as it is.
LoginCredential update_login(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const platform::Uuid& id, const UpdateLoginRequest& request);
// Whether a row was deleted.
bool delete_login(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& id);

// Provider accounts, by label.
std::vector<ProviderAccount> list_provider_accounts(platform::pg::Pool& pool, const platform::Uuid& user_id);
ProviderAccount create_provider_account(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const CreateProviderAccountRequest& request);
ProviderAccount update_provider_account(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const platform::Uuid& id,
                                        const UpdateProviderAccountRequest& request);
// Deleting an account deletes the federated logins that use it.
bool delete_provider_account(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const platform::Uuid& id);

// Federated logins, by site and label. The provider account they name must be one of the
// user's: not found "provider account not found" otherwise.
std::vector<FederatedLogin> list_federated_logins(platform::pg::Pool& pool, const platform::Uuid& user_id);
FederatedLogin create_federated_login(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                      const CreateFederatedLoginRequest& request);
FederatedLogin update_federated_login(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                      const platform::Uuid& id, const UpdateFederatedLoginRequest& request);
bool delete_federated_login(platform::pg::Pool& pool, const platform::Uuid& user_id,
                            const platform::Uuid& id);

// For the browser tools. The logins whose site covers the page's host (a host name or the
// page's URL): labels and masked user names only. None match a host that cannot be read.
std::vector<LoginMatch> list_logins_for_host(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             std::string_view page);

// A login's secrets, for typing into the page they belong to.
struct RevealedLogin {
  std::string username;
  std::string password;
  std::optional<std::string> totp_code;  // the current code when a TOTP secret is stored
  bool require_approval = true;
  ~RevealedLogin();
};

// Decrypts the login only when the page's host (a host name or the page's URL) belongs to
// its site (site_host::host_matches); otherwise forbidden "this login does not belong to
// <page host>" and nothing is decrypted. Not found "login not found" for an id the user
// does not have. The TOTP code is computed for `unix_seconds`.
RevealedLogin reveal_login_for_host(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& credential_id, std::string_view page,
                                    std::int64_t unix_seconds);

// The federated logins whose site covers the page's host, with their account's label and
// name; none for a host that cannot be read.
std::vector<FederatedLogin> list_federated_logins_for_host(platform::pg::Pool& pool,
                                                           const platform::Uuid& user_id,
                                                           std::string_view page);

// A provider account's secrets, for typing into the provider's sign-in page.
struct RevealedAccount {
  std::string account_name;
  std::string password;
  std::optional<std::string> totp_code;
  bool require_approval = true;  // the federated login's flag
  ~RevealedAccount();
};

// The sign-in hosts of the providers whose pages the browser tools may fill: google
// (accounts.google.com), microsoft (login.microsoftonline.com, login.live.com), apple
// (appleid.apple.com), github (github.com). Empty for any other provider.
std::vector<std::string_view> sign_in_hosts(std::string_view provider);

// Decrypts the account of a federated login only when `site_page` belongs to the federated
// login's site and `sign_in_page` is on one of the account provider's sign-in hosts (the
// same host exactly); otherwise forbidden, and nothing is decrypted. Not found "federated
// login not found" for an id the user does not have.
RevealedAccount reveal_account_for_sign_in(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                           const platform::Uuid& federated_login_id,
                                           std::string_view site_page, std::string_view sign_in_page,
                                           std::int64_t unix_seconds);

}  // namespace zarvo_backend::services::login_credential_service
