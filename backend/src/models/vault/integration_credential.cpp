/*
 * Supplies the JSON implementation of CredentialInfo, whose members the header describes.
 */
#include "models/vault/integration_credential.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::integration_credential {

ZARVO_JSON_RECORD_IMPL(CredentialInfo)

}  // namespace zarvo_backend::models::integration_credential
