-- One result per validator per evaluated workflow run, and the journal indexes of the revert's
-- conflict search (active records by row and by path) and of per-user reads.
CREATE TABLE IF NOT EXISTS workflow_validator_results (
    result_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    run_id UUID NOT NULL REFERENCES unified_workflow_runs (run_id) ON DELETE CASCADE,
    validator_id UUID NOT NULL REFERENCES workflow_validators (validator_id) ON DELETE CASCADE,
    passed BOOLEAN NOT NULL,
    message TEXT NOT NULL DEFAULT '',
    evaluated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_workflow_validator_results_run ON workflow_validator_results (run_id);

CREATE INDEX IF NOT EXISTS idx_unified_runs_outcome ON unified_workflow_runs (workflow_id, outcome_failed)
    WHERE outcome_failed IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_wcj_row_active ON workflow_change_journal (target_row_id)
    WHERE reverted_at IS NULL AND target_row_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_wcj_path_active ON workflow_change_journal (target_path)
    WHERE reverted_at IS NULL AND target_path IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_wcj_user_created ON workflow_change_journal (user_id, created_at DESC);
