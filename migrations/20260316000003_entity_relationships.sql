-- Relationships between entity types and the links between rows under them.
-- Each table is created here in its present form; later versions that only add to or change
-- these tables find them complete.

CREATE TABLE IF NOT EXISTS custom_entity_relationships (
    relationship_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    source_entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    target_entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    relationship_type TEXT NOT NULL
        CHECK (relationship_type IN ('one_to_one', 'one_to_many', 'many_to_many')),
    name TEXT NOT NULL,
    foreign_key_field TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- 'source', 'target' or NULL; not checked here.
    parent_side TEXT
);

CREATE INDEX IF NOT EXISTS idx_entity_relationships_user ON custom_entity_relationships (user_id);
CREATE INDEX IF NOT EXISTS idx_entity_relationships_source
    ON custom_entity_relationships (source_entity_type_id);
CREATE INDEX IF NOT EXISTS idx_entity_relationships_target
    ON custom_entity_relationships (target_entity_type_id);

-- The row ids carry no foreign key: a type's rows may live in its own native table rather
-- than in custom_entity_rows. Deleting a row leaves its links.
CREATE TABLE IF NOT EXISTS custom_entity_row_links (
    link_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    relationship_id UUID NOT NULL REFERENCES custom_entity_relationships (relationship_id) ON DELETE CASCADE,
    source_row_id UUID NOT NULL,
    target_row_id UUID NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (relationship_id, source_row_id, target_row_id)
);

CREATE INDEX IF NOT EXISTS idx_custom_entity_row_links_source ON custom_entity_row_links (source_row_id);
CREATE INDEX IF NOT EXISTS idx_custom_entity_row_links_target ON custom_entity_row_links (target_row_id);
CREATE INDEX IF NOT EXISTS idx_custom_entity_row_links_relationship ON custom_entity_row_links (relationship_id);
