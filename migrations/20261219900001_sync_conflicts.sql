-- Conflicts that a received change raised, held for the user's review, and the times of each
-- connection's last pull and push.

CREATE TABLE IF NOT EXISTS sync_checkpoints (
    checkpoint_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    connection_id TEXT NOT NULL UNIQUE,
    last_pull_at TIMESTAMPTZ,
    last_push_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS sync_conflicts (
    conflict_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    connection_id TEXT NOT NULL,
    entity_type_id UUID NOT NULL,
    row_id UUID NOT NULL,
    conflict_type TEXT NOT NULL CHECK (conflict_type IN ('update_update', 'update_delete', 'delete_update')),
    local_data JSONB,
    remote_data JSONB,
    local_field_metadata JSONB,
    remote_field_metadata JSONB,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'resolved')),
    resolution JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    resolved_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS idx_sync_conflicts_pending
    ON sync_conflicts (connection_id, status) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_user_pending
    ON sync_conflicts (user_id, status) WHERE status = 'pending';
