-- One entry per change of an entity type's definition (create, update, delete, an added or a
-- renamed column), with its cloud sync state. Created here in its present form.

CREATE TABLE IF NOT EXISTS entity_type_change_history (
    history_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- No foreign keys: entries outlive their type.
    entity_type_id UUID NOT NULL,
    user_id UUID NOT NULL,
    change_type TEXT NOT NULL
        CHECK (change_type IN ('create', 'update', 'delete', 'add_column', 'rename_column')),
    change_data JSONB NOT NULL DEFAULT '{}'::jsonb,
    source TEXT NOT NULL DEFAULT 'user',
    sync_status TEXT DEFAULT 'pending' CHECK (sync_status IN ('pending', 'synced', 'conflict', 'resolved')),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Pending entries, oldest first, for the sync push.
CREATE INDEX IF NOT EXISTS idx_et_change_history_sync_pending
    ON entity_type_change_history (sync_status, created_at ASC) WHERE sync_status = 'pending';
