-- Entity types, the shared row table of types without a native table, prompt templates and
-- template chains.
-- Each table is created here in its present form (final name and every column, constraint,
-- index and trigger); the later versions that only add to, rename or change these tables find
-- them complete.

CREATE TABLE IF NOT EXISTS custom_entity_types (
    entity_type_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    field_definitions JSONB NOT NULL DEFAULT '[]'::jsonb,
    -- References entity_groups (ON DELETE SET NULL); the constraint is added by the migration
    -- that creates that table.
    group_id UUID,
    mcp_prompt_entity_template TEXT,
    mcp_prompt_row_template TEXT,
    mcp_response_fields TEXT[],
    default_view_mode VARCHAR(20),
    table_name TEXT,
    match_key_fields TEXT[],
    primary_geo_field TEXT,
    validity_window JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_custom_entity_types_user ON custom_entity_types (user_id);
CREATE INDEX IF NOT EXISTS idx_custom_entity_types_group ON custom_entity_types (group_id);
-- Two entity types never share one native table.
CREATE UNIQUE INDEX IF NOT EXISTS idx_custom_entity_types_table_name
    ON custom_entity_types (table_name) WHERE table_name IS NOT NULL;

CREATE OR REPLACE TRIGGER set_custom_entity_types_updated_at
    BEFORE UPDATE ON custom_entity_types
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE IF NOT EXISTS custom_entity_rows (
    row_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    data JSONB NOT NULL DEFAULT '{}'::jsonb,
    source TEXT NOT NULL DEFAULT 'user',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    field_metadata JSONB NOT NULL DEFAULT '{}'::jsonb,
    document TEXT
);

CREATE INDEX IF NOT EXISTS idx_custom_entity_rows_type_created
    ON custom_entity_rows (entity_type_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_custom_entity_rows_user ON custom_entity_rows (user_id);

CREATE OR REPLACE TRIGGER set_custom_entity_rows_updated_at
    BEFORE UPDATE ON custom_entity_rows
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE IF NOT EXISTS prompt_templates (
    template_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    prompt_text TEXT NOT NULL,
    -- Entity type ids as text, in order; deliberately without a foreign key.
    input_entity_type_ids JSONB NOT NULL DEFAULT '[]'::jsonb,
    output_entity_type_id UUID REFERENCES custom_entity_types (entity_type_id) ON DELETE SET NULL,
    output_field_mappings JSONB NOT NULL DEFAULT '[]'::jsonb,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE OR REPLACE TRIGGER set_prompt_templates_updated_at
    BEFORE UPDATE ON prompt_templates
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE IF NOT EXISTS workflows (
    workflow_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- References agent_sessions (ON DELETE SET NULL); the constraint comes with that table.
    derived_from_session_id UUID
);

CREATE INDEX IF NOT EXISTS idx_workflows_derived_from_session
    ON workflows (derived_from_session_id) WHERE derived_from_session_id IS NOT NULL;

CREATE OR REPLACE TRIGGER set_workflows_updated_at
    BEFORE UPDATE ON workflows
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

CREATE TABLE IF NOT EXISTS workflow_steps (
    step_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workflow_id UUID NOT NULL REFERENCES workflows (workflow_id) ON DELETE CASCADE,
    template_id UUID NOT NULL REFERENCES prompt_templates (template_id) ON DELETE CASCADE,
    step_order INT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_workflow_steps_order ON workflow_steps (workflow_id, step_order);
