/*
 * Defines one plain listing record and describes its members to Boost.Describe for use by generic
 * code.
 */
#pragma once
// An integration credential as lists show it: everything but the secret.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::integration_credential {

struct CredentialInfo {
  platform::Uuid credential_id;
  std::string service_name;
  std::string credential_type;
  std::string key_hint;
  // Holds JSON of any shape; a default-constructed value is JSON null.
  boost::json::value metadata;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;
};
// Reflection sees only the members named here, so a new field has to be added to this list too.
BOOST_DESCRIBE_STRUCT(CredentialInfo, (),
                      (credential_id, service_name, credential_type, key_hint, metadata, created_at,
                       updated_at))
ZARVO_JSON_RECORD(CredentialInfo)

}  // namespace zarvo_backend::models::integration_credential
