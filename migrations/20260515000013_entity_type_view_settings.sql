-- Per user and entity type, the table view's settings: the reducers shown under each column.

CREATE TABLE IF NOT EXISTS entity_type_view_settings (
    entity_type_id UUID NOT NULL REFERENCES custom_entity_types(entity_type_id) ON DELETE CASCADE,
    user_id UUID NOT NULL,
    column_reducers JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (entity_type_id, user_id)
);
