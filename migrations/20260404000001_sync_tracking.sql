-- History entries outlive their entity type and their user: the entries of a deleted type or
-- account stay for cloud sync and audit, so the table keeps no foreign keys to either.

ALTER TABLE entity_row_change_history DROP CONSTRAINT IF EXISTS entity_row_change_history_entity_type_id_fkey;
ALTER TABLE entity_row_change_history DROP CONSTRAINT IF EXISTS entity_row_change_history_user_id_fkey;

CREATE INDEX IF NOT EXISTS idx_change_history_sync_pending
    ON entity_row_change_history (sync_status, created_at ASC) WHERE sync_status = 'pending';
