-- The live panel of runs polls every 2 seconds for a user's running runs and those that ended
-- moments ago; a workflow's history reads its newest runs. Without these, both read every run
-- the user or the workflow ever had.
CREATE INDEX IF NOT EXISTS idx_unified_runs_user_running ON unified_workflow_runs (user_id, started_at DESC)
    WHERE status = 'running';
CREATE INDEX IF NOT EXISTS idx_unified_runs_user_ended ON unified_workflow_runs (user_id, completed_at)
    WHERE status IN ('completed', 'failed', 'cancelled');
CREATE INDEX IF NOT EXISTS idx_unified_runs_workflow_started
    ON unified_workflow_runs (workflow_id, started_at DESC NULLS LAST, run_id DESC);
