-- Each user's API keys for the cloud LLM providers, one row per provider, stored
-- encrypted (the ciphertext with its tag and the 12-byte nonce), with a masked hint
-- for display. Only the "custom" provider carries its own base URL and model.
CREATE TABLE IF NOT EXISTS user_llm_keys (
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    encrypted_key BYTEA NOT NULL,
    nonce BYTEA NOT NULL,
    key_hint TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    base_url TEXT,
    model TEXT,
    PRIMARY KEY (user_id, provider),
    CONSTRAINT user_llm_keys_provider_allowed CHECK (provider IN (
        'claude', 'gemini', 'openai', 'groq', 'deepseek', 'openrouter', 'mistral', 'together',
        'fireworks', 'ollama', 'lmstudio', 'custom')),
    CONSTRAINT user_llm_keys_custom_requires_url CHECK (
        (provider = 'custom' AND base_url IS NOT NULL AND model IS NOT NULL)
        OR (provider <> 'custom' AND base_url IS NULL AND model IS NULL))
);

CREATE INDEX IF NOT EXISTS idx_user_llm_keys_user ON user_llm_keys (user_id);

-- The provider the user prefers among those with a key; NULL means no preference.
ALTER TABLE users ADD COLUMN IF NOT EXISTS active_llm_provider TEXT;
ALTER TABLE users DROP CONSTRAINT IF EXISTS users_active_llm_provider_allowed;
ALTER TABLE users ADD CONSTRAINT users_active_llm_provider_allowed CHECK (
    active_llm_provider IS NULL OR active_llm_provider IN (
        'claude', 'gemini', 'openai', 'groq', 'deepseek', 'openrouter', 'mistral', 'together',
        'fireworks', 'ollama', 'lmstudio', 'custom'));
