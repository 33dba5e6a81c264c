-- API connectors: pulls from an outside HTTP endpoint into the rows of one entity type, with the
-- run records and row origins that both connector kinds (api, browser) share. The run and origin
-- tables name a connector by (connector_kind, connector_id) without a foreign key, since the two
-- kinds live in different tables.
--
-- connector_row_origins.row_id carries no foreign key either: rows of a type with a table of its
-- own are not in custom_entity_rows, so such a key would refuse their origins. The row delete and
-- the type delete remove the origins of the rows they delete, in their own transactions.

CREATE TABLE IF NOT EXISTS api_connectors (
    connector_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    http_method TEXT NOT NULL DEFAULT 'GET' CHECK (http_method IN ('GET', 'POST')),
    url TEXT NOT NULL,
    headers JSONB NOT NULL DEFAULT '{}'::jsonb,
    body_template JSONB,
    auth_type TEXT NOT NULL DEFAULT 'none' CHECK (auth_type IN ('none', 'api_key', 'bearer', 'basic')),
    auth_credential_ref TEXT,
    auth_config JSONB NOT NULL DEFAULT '{}'::jsonb,
    response_parser TEXT NOT NULL,
    target_entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    field_mapping JSONB NOT NULL DEFAULT '[]'::jsonb,
    write_mode TEXT NOT NULL DEFAULT 'append' CHECK (write_mode IN ('append', 'upsert')),
    match_keys JSONB,
    cursor_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    cursor_value TEXT,
    rate_limit_per_minute INTEGER,
    status TEXT NOT NULL DEFAULT 'enabled' CHECK (status IN ('enabled', 'paused', 'error')),
    last_run_at TIMESTAMPTZ,
    last_error TEXT,
    consecutive_failures INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    store_raw_response BOOLEAN NOT NULL DEFAULT FALSE,
    parameters JSONB NOT NULL DEFAULT '[]'::jsonb,
    description TEXT
);

CREATE INDEX IF NOT EXISTS idx_api_connectors_user ON api_connectors (user_id);
CREATE INDEX IF NOT EXISTS idx_api_connectors_target_type ON api_connectors (target_entity_type_id);

CREATE TABLE IF NOT EXISTS connector_runs (
    run_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    connector_id UUID NOT NULL,
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    triggered_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    status TEXT NOT NULL DEFAULT 'running'
        CHECK (status IN ('queued', 'running', 'completed', 'partial', 'failed')),
    http_status INTEGER,
    rows_created INTEGER NOT NULL DEFAULT 0,
    rows_updated INTEGER NOT NULL DEFAULT 0,
    rows_skipped_verified INTEGER NOT NULL DEFAULT 0,
    rows_skipped_invalid INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    duration_ms INTEGER,
    finished_at TIMESTAMPTZ,
    raw_response JSONB,
    connector_kind TEXT NOT NULL DEFAULT 'api'
);

CREATE INDEX IF NOT EXISTS idx_connector_runs_connector ON connector_runs (connector_id, triggered_at DESC);
CREATE INDEX IF NOT EXISTS idx_connector_runs_user ON connector_runs (user_id);

CREATE TABLE IF NOT EXISTS connector_row_origins (
    row_id UUID PRIMARY KEY,
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    connector_id UUID NOT NULL,
    last_synced_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    connector_kind TEXT NOT NULL DEFAULT 'api'
);

CREATE INDEX IF NOT EXISTS idx_connector_row_origins_user ON connector_row_origins (user_id);
CREATE INDEX IF NOT EXISTS idx_connector_row_origins_connector ON connector_row_origins (connector_id);

-- An API connector that goes, however it goes (its own delete, its target type's, its owner's),
-- takes the schedules that target it, its run records and its row origins along, in the same
-- statement: none of them has a foreign key that could do it.
CREATE OR REPLACE FUNCTION api_connector_deleted() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF to_regclass('workflow_schedules') IS NOT NULL THEN
        DELETE FROM workflow_schedules
            WHERE connector_id = OLD.connector_id AND connector_kind = 'api';
    END IF;
    DELETE FROM connector_runs WHERE connector_id = OLD.connector_id AND connector_kind = 'api';
    DELETE FROM connector_row_origins WHERE connector_id = OLD.connector_id AND connector_kind = 'api';
    RETURN OLD;
END
$$;

DROP TRIGGER IF EXISTS api_connectors_cleanup ON api_connectors;
CREATE TRIGGER api_connectors_cleanup AFTER DELETE ON api_connectors
    FOR EACH ROW EXECUTE FUNCTION api_connector_deleted();
