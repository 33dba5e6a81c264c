/*
 * Supplies the JSON implementations of the login records and request bodies; the request types
 * also name members that get defaults, all of them std::optional in the header.
 */
#include "models/vault/login_credential.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::login_credential {

// The member names in the option lists are texts, so renaming a field in the header means changing
// it here too.
ZARVO_JSON_RECORD_IMPL(LoginCredential)
ZARVO_JSON_RECORD_IMPL(CreateLoginRequest, .defaults = {"totp_secret", "require_approval"})
ZARVO_JSON_RECORD_IMPL(UpdateLoginRequest, .defaults = {"totp_secret", "require_approval"})
ZARVO_JSON_RECORD_IMPL(ProviderAccount)
ZARVO_JSON_RECORD_IMPL(CreateProviderAccountRequest, .defaults = {"totp_secret"})
ZARVO_JSON_RECORD_IMPL(UpdateProviderAccountRequest, .defaults = {"totp_secret"})
ZARVO_JSON_RECORD_IMPL(FederatedLogin)
ZARVO_JSON_RECORD_IMPL(CreateFederatedLoginRequest, .defaults = {"label", "require_approval"})
ZARVO_JSON_RECORD_IMPL(UpdateFederatedLoginRequest, .defaults = {"require_approval"})
ZARVO_JSON_RECORD_IMPL(LoginMatch)

}  // namespace zarvo_backend::models::login_credential
