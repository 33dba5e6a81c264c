-- One entry per create, update or delete of an entity row, with its cloud sync state.
-- Created here in its present form; later versions that only add to or change the table (sync
-- tracking, the near-conflict flag) find it complete.

CREATE TABLE IF NOT EXISTS entity_row_change_history (
    history_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- No foreign key: the row may live in a native table, and a delete outlives its row.
    entity_row_id UUID NOT NULL,
    entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    change_type TEXT NOT NULL CHECK (change_type IN ('create', 'update', 'delete')),
    changed_fields JSONB NOT NULL DEFAULT '{}'::jsonb,
    source TEXT NOT NULL DEFAULT 'human',
    source_id UUID,
    sync_status TEXT DEFAULT 'pending' CHECK (sync_status IN ('pending', 'synced', 'conflict', 'resolved')),
    near_conflict BOOLEAN DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_entity_row_change_history_row
    ON entity_row_change_history (entity_row_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_entity_row_change_history_type ON entity_row_change_history (entity_type_id);
CREATE INDEX IF NOT EXISTS idx_entity_row_change_history_sync
    ON entity_row_change_history (user_id, sync_status);
