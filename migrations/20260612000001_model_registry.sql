-- Each user's catalogue of LLM models: context window, output limit, reasoning, prices
-- in micro-dollars per million tokens and the compatibility settings. Every user starts
-- with five well-known models, seeded by the database for existing and new users.
CREATE TABLE IF NOT EXISTS user_model_registry (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    model_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    context_window INT,
    max_tokens INT,
    reasoning BOOLEAN NOT NULL DEFAULT FALSE,
    cost_input_per_m BIGINT,
    cost_output_per_m BIGINT,
    cost_cache_read_per_m BIGINT,
    cost_cache_write_per_m BIGINT,
    requires_reasoning_content_on_assistant_messages BOOLEAN NOT NULL DEFAULT FALSE,
    thinking_format TEXT,
    reasoning_effort_map JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, provider, model_id)
);

CREATE INDEX IF NOT EXISTS user_model_registry_user_provider_idx ON user_model_registry (user_id, provider);

CREATE OR REPLACE FUNCTION seed_builtin_models(p_user_id UUID)
RETURNS VOID AS $$
BEGIN
    INSERT INTO user_model_registry (
        user_id, provider, model_id, display_name, context_window, max_tokens, reasoning,
        cost_input_per_m, cost_output_per_m, cost_cache_read_per_m, cost_cache_write_per_m,
        requires_reasoning_content_on_assistant_messages, thinking_format, reasoning_effort_map)
    VALUES
        (p_user_id, 'anthropic', 'claude-sonnet-4-20250514', 'Claude Sonnet 4', 200000, 8192, TRUE,
         3000000, 15000000, 300000, 3750000, FALSE, 'anthropic',
         '{"low": "low", "medium": "medium", "high": "high"}'::jsonb),
        (p_user_id, 'openai', 'gpt-4o', 'GPT-4o', 128000, 16384, FALSE,
         2500000, 10000000, 1250000, 0, FALSE, NULL, NULL),
        (p_user_id, 'google', 'gemini-2.5-pro', 'Gemini 2.5 Pro', 1048576, 65536, TRUE,
         1250000, 5000000, 0, 0, FALSE, NULL, NULL),
        (p_user_id, 'deepseek', 'deepseek-v4-pro', 'DeepSeek V4 Pro', 1000000, 384000, TRUE,
         1740000, 3480000, 145000, 0, TRUE, 'deepseek',
         '{"minimal": "high", "low": "high", "medium": "high", "high": "high", "xhigh": "max"}'::jsonb),
        (p_user_id, 'deepseek', 'deepseek-v4-flash', 'DeepSeek V4 Flash', 1000000, 384000, TRUE,
         140000, 280000, 28000, 0, TRUE, 'deepseek',
         '{"minimal": "high", "low": "high", "medium": "high", "high": "high", "xhigh": "max"}'::jsonb)
    ON CONFLICT (user_id, provider, model_id) DO NOTHING;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION auto_seed_builtin_models()
RETURNS TRIGGER AS $$
BEGIN
    PERFORM seed_builtin_models(NEW.user_id);
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_auto_seed_builtin_models ON users;
CREATE TRIGGER trg_auto_seed_builtin_models
    AFTER INSERT ON users
    FOR EACH ROW EXECUTE FUNCTION auto_seed_builtin_models();

SELECT seed_builtin_models(user_id) FROM users;
