-- Named skeleton bodies the agent reads to match a desired file structure.
-- Created here in its present form.

CREATE TABLE IF NOT EXISTS file_templates (
    template_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    body TEXT NOT NULL,
    file_extension TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_file_templates_user ON file_templates (user_id);

CREATE OR REPLACE TRIGGER set_file_templates_updated_at
    BEFORE UPDATE ON file_templates
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();
