-- Folder runs: the batch that groups the per-file runs of one folder run, and the key of the
-- run's batch. Also the outbox's key to the workflow that proposed an action, now that both
-- tables exist (whichever of the two was created first).

CREATE TABLE IF NOT EXISTS workflow_run_batches (
    batch_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workflow_id UUID NOT NULL REFERENCES unified_workflows (workflow_id) ON DELETE CASCADE,
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    input_kind TEXT NOT NULL CHECK (input_kind IN ('rows', 'files')),
    input_folder_path TEXT,
    recursive BOOLEAN,
    include_glob TEXT,
    extensions TEXT[],
    total_count INT NOT NULL,
    completed_count INT NOT NULL DEFAULT 0,
    failed_count INT NOT NULL DEFAULT 0,
    status TEXT NOT NULL CHECK (status IN ('running', 'cancelling', 'cancelled', 'completed')),
    started_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    finished_at TIMESTAMPTZ,
    process_id UUID,
    CONSTRAINT batch_counts_non_negative CHECK (total_count >= 0 AND completed_count >= 0 AND failed_count >= 0),
    CONSTRAINT batch_counts_within_total CHECK (completed_count + failed_count <= total_count)
);

CREATE INDEX IF NOT EXISTS idx_workflow_run_batches_user_started
    ON workflow_run_batches (user_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_run_batches_workflow_started
    ON workflow_run_batches (workflow_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_run_batches_process_id
    ON workflow_run_batches (process_id) WHERE process_id IS NOT NULL;

ALTER TABLE unified_workflow_runs
    ADD CONSTRAINT unified_workflow_runs_batch_id_fkey
    FOREIGN KEY (batch_id) REFERENCES workflow_run_batches (batch_id) ON DELETE SET NULL;

CREATE INDEX IF NOT EXISTS idx_unified_workflow_runs_batch ON unified_workflow_runs (batch_id)
    WHERE batch_id IS NOT NULL;

DO $$
BEGIN
    IF to_regclass('pending_external_actions') IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM pg_constraint WHERE conname = 'pending_external_actions_workflow_id_fkey'
    ) THEN
        ALTER TABLE pending_external_actions
            ADD CONSTRAINT pending_external_actions_workflow_id_fkey
            FOREIGN KEY (workflow_id) REFERENCES unified_workflows (workflow_id) ON DELETE SET NULL;
    END IF;
END
$$;
