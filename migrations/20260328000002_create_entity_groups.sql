-- Folders that organise a user's entity types, and the link of each entity type to its group.
-- Created here in its present form; later versions that only add to or change the table find
-- it complete.

CREATE TABLE IF NOT EXISTS entity_groups (
    group_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    icon TEXT,
    source_blueprint_id UUID REFERENCES orchestration_blueprints (blueprint_id) ON DELETE SET NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_entity_groups_user ON entity_groups (user_id);

CREATE OR REPLACE TRIGGER set_updated_at
    BEFORE UPDATE ON entity_groups
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

-- An entity type's group_id column exists from the start; deleting a group leaves its types
-- without a group.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM pg_constraint
        WHERE conname = 'custom_entity_types_group_id_fkey'
          AND conrelid = 'custom_entity_types'::regclass
    ) THEN
        ALTER TABLE custom_entity_types
            ADD CONSTRAINT custom_entity_types_group_id_fkey
            FOREIGN KEY (group_id) REFERENCES entity_groups (group_id) ON DELETE SET NULL;
    END IF;
END
$$;
