-- The reversible mutations made on behalf of a workflow run, so that the run can be
-- undone: for files the state is {"content", "existed"}, for moves {"path", "existed"}.
CREATE TABLE IF NOT EXISTS workflow_change_journal (
    journal_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    workflow_run_id UUID NOT NULL,
    session_id UUID,
    tool_use_id TEXT,
    mutation_kind TEXT NOT NULL CHECK (mutation_kind IN ('entity_create', 'entity_update', 'entity_delete',
                                                         'file_write', 'file_edit', 'file_move',
                                                         'schema_modify')),
    target_entity_type_id UUID,
    target_row_id UUID,
    target_path TEXT,
    previous_state JSONB NOT NULL,
    new_state JSONB NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    reverted_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS idx_workflow_change_journal_run
    ON workflow_change_journal (workflow_run_id, created_at);
