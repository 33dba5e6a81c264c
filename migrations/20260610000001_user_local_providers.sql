-- OpenAI-compatible chat servers a user registers by hand (Ollama, LM Studio or any
-- other), with an optional API key stored encrypted, and the user's selection: the
-- switch between the cloud and the local path and the active local provider.
CREATE TABLE IF NOT EXISTS user_local_providers (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('ollama', 'lmstudio', 'custom')),
    base_url TEXT NOT NULL,
    model TEXT NOT NULL,
    encrypted_key BYTEA,
    nonce BYTEA,
    key_hint TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, name),
    CHECK ((encrypted_key IS NULL) = (nonce IS NULL))
);

CREATE INDEX IF NOT EXISTS user_local_providers_user_idx ON user_local_providers (user_id);

ALTER TABLE users ADD COLUMN IF NOT EXISTS use_local BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE users ADD COLUMN IF NOT EXISTS active_local_provider_id UUID
    REFERENCES user_local_providers(id) ON DELETE SET NULL;
