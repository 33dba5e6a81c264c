#include "models/integrations/integration_records.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::integrations {

ZARVO_JSON_RECORD_IMPL(StoreCredentialRequest, .defaults = {"credential_type"})
ZARVO_JSON_RECORD_IMPL(AppConfigRequest)
ZARVO_JSON_RECORD_IMPL(OAuthCallbackParams)
ZARVO_JSON_RECORD_IMPL(GmailTokenResponse)
ZARVO_JSON_RECORD_IMPL(LinkedInTokenResponse)
ZARVO_JSON_RECORD_IMPL(RedditTokenResponse)
ZARVO_JSON_RECORD_IMPL(GoogleUserInfo)
ZARVO_JSON_RECORD_IMPL(LinkedInUserInfo)
ZARVO_JSON_RECORD_IMPL(RedditMeInfo)
ZARVO_JSON_RECORD_IMPL(TelegramResponse)

}  // namespace zarvo_backend::models::integrations
