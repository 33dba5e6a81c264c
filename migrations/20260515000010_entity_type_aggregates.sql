-- Named row filters of an entity type; their values are the reducers chosen in the view settings,
-- computed over the rows that match the filter.
CREATE TABLE IF NOT EXISTS entity_type_aggregates (
    aggregate_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    filter_expr JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (entity_type_id, name)
);

CREATE INDEX IF NOT EXISTS entity_type_aggregates_user_idx ON entity_type_aggregates (user_id);
CREATE INDEX IF NOT EXISTS entity_type_aggregates_type_idx ON entity_type_aggregates (entity_type_id);
