-- The credentials of a user's integrations (OAuth tokens, bot tokens, API keys), one per
-- service name. The secret is stored encrypted (AES-256-GCM) with its nonce; key_hint is
-- the masked form shown in lists; metadata is kept in clear beside it.
CREATE TABLE IF NOT EXISTS integration_credentials (
    credential_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    service_name TEXT NOT NULL,
    credential_type TEXT NOT NULL DEFAULT 'bearer_token',
    encrypted_value BYTEA NOT NULL,
    nonce BYTEA NOT NULL,
    key_hint TEXT NOT NULL DEFAULT '',
    metadata JSONB NOT NULL DEFAULT '{}',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, service_name)
);
