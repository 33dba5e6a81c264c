-- Browser connectors: a recorded web flow that a headless browser replays, the site domains the
-- replay may reach, and how its records land as rows of one entity type. Runs and row origins
-- live in the tables shared with API connectors, as kind 'browser'.

CREATE TABLE IF NOT EXISTS browser_connectors (
    connector_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    web_flow JSONB NOT NULL,
    recorded_domains JSONB NOT NULL DEFAULT '[]'::jsonb,
    allow_any_public_origin BOOLEAN NOT NULL DEFAULT FALSE,
    target_entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    field_mapping JSONB NOT NULL DEFAULT '[]'::jsonb,
    write_mode TEXT NOT NULL DEFAULT 'append',
    match_keys JSONB,
    cursor_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    cursor_value TEXT,
    status TEXT NOT NULL DEFAULT 'enabled',
    last_run_at TIMESTAMPTZ,
    last_error TEXT,
    consecutive_failures INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_browser_connectors_user ON browser_connectors (user_id);

-- A browser connector that goes, however it goes (its own delete, its target type's, its
-- owner's), takes its schedules, run records and row origins along in the same statement.
CREATE OR REPLACE FUNCTION browser_connector_deleted() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF to_regclass('workflow_schedules') IS NOT NULL THEN
        DELETE FROM workflow_schedules
            WHERE connector_id = OLD.connector_id AND connector_kind = 'browser';
    END IF;
    DELETE FROM connector_runs WHERE connector_id = OLD.connector_id AND connector_kind = 'browser';
    DELETE FROM connector_row_origins WHERE connector_id = OLD.connector_id AND connector_kind = 'browser';
    RETURN OLD;
END
$$;

DROP TRIGGER IF EXISTS browser_connectors_cleanup ON browser_connectors;
CREATE TRIGGER browser_connectors_cleanup AFTER DELETE ON browser_connectors
    FOR EACH ROW EXECUTE FUNCTION browser_connector_deleted();
