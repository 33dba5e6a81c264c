-- Named view configurations a user keeps per view context.
-- Created here in its present form; later versions that only add to or change the table find
-- it complete.

CREATE TABLE IF NOT EXISTS saved_views (
    view_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    context_key TEXT NOT NULL,
    name TEXT NOT NULL,
    config JSONB NOT NULL DEFAULT '{}'::jsonb,
    -- At most one default per user and context is kept by the saved view service.
    is_default BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_saved_views_user_context ON saved_views (user_id, context_key);

CREATE OR REPLACE TRIGGER set_updated_at
    BEFORE UPDATE ON saved_views
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();
