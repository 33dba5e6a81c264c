-- The review queue of proposed row and schema changes.
-- Created here in its present form; later versions that only add to or change the table (new
-- source types, new change types, the tool call column, dropping the row key) find it complete.

CREATE TABLE IF NOT EXISTS pending_entity_changes (
    change_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    entity_type_id UUID NOT NULL REFERENCES custom_entity_types (entity_type_id) ON DELETE CASCADE,
    -- No foreign key: the row may live in its type's own native table.
    entity_row_id UUID,
    change_type TEXT NOT NULL
        CHECK (change_type IN ('create', 'update', 'delete', 'add_column', 'rename_column')),
    proposed_values JSONB,
    field_confidence JSONB,
    source_type TEXT NOT NULL
        CHECK (source_type IN ('agent', 'template', 'workflow', 'ingest', 'extraction')),
    -- No foreign key: a session, template, workflow or extraction run.
    source_id UUID,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'rejected')),
    reviewed_by UUID REFERENCES users (user_id),
    reviewed_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    triggering_tool_call_id TEXT,
    -- The row's values of the proposed fields when the change was proposed (a JSON object from
    -- field name to value), against which the approval detects conflicting edits; NULL when
    -- the proposer recorded none.
    baseline JSONB
);

CREATE INDEX IF NOT EXISTS idx_pending_changes_user_status ON pending_entity_changes (user_id, status);
CREATE INDEX IF NOT EXISTS idx_pending_changes_entity_type ON pending_entity_changes (entity_type_id);
CREATE INDEX IF NOT EXISTS idx_pending_changes_row
    ON pending_entity_changes (entity_row_id) WHERE entity_row_id IS NOT NULL;
-- The changes of one proposer (an extraction run's count, a rerun's rejection).
CREATE INDEX IF NOT EXISTS idx_pending_changes_source
    ON pending_entity_changes (source_id) WHERE source_id IS NOT NULL;
