-- Schedules: a cron expression read in an IANA zone that fires either one unified workflow or one
-- connector sync. The connector is named by id and kind ("api" or "browser") without a foreign key,
-- since the two kinds live in different tables; deleting a connector deletes its schedules itself.
-- Runs started by a schedule keep pointing at it until it is deleted, then become detached.

CREATE TABLE IF NOT EXISTS workflow_schedules (
    schedule_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workflow_id UUID CONSTRAINT workflow_schedules_workflow_id_fkey
        REFERENCES unified_workflows (workflow_id) ON DELETE CASCADE,
    user_id UUID NOT NULL,
    cron_expression TEXT NOT NULL,
    timezone TEXT NOT NULL DEFAULT 'UTC',
    is_active BOOLEAN NOT NULL DEFAULT true,
    require_approval BOOLEAN NOT NULL DEFAULT false,
    last_run_at TIMESTAMPTZ,
    next_run_at TIMESTAMPTZ,
    consecutive_failures INTEGER NOT NULL DEFAULT 0,
    max_consecutive_failures INTEGER NOT NULL DEFAULT 5,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    input_config JSONB NOT NULL DEFAULT '{}'::jsonb,
    run_overrides JSONB,
    currently_running_run_id UUID,
    first_run_at TIMESTAMPTZ,
    model_id_override TEXT,
    end_of_run_row_updates_override JSONB,
    name TEXT NOT NULL,
    expected_duration_seconds INTEGER
        CONSTRAINT workflow_schedules_expected_duration_seconds_check
        CHECK (expected_duration_seconds IS NULL OR expected_duration_seconds > 0),
    connector_id UUID,
    connector_kind TEXT,
    CONSTRAINT workflow_schedules_one_target
        CHECK ((workflow_id IS NOT NULL) <> (connector_id IS NOT NULL))
);

-- The scheduler's due scan: active, unclaimed schedules by next firing.
CREATE INDEX IF NOT EXISTS idx_schedules_due_idle ON workflow_schedules (next_run_at)
    WHERE is_active = true AND currently_running_run_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_schedules_next_run ON workflow_schedules (next_run_at) WHERE is_active = true;
CREATE INDEX IF NOT EXISTS idx_schedules_workflow ON workflow_schedules (workflow_id);
CREATE INDEX IF NOT EXISTS idx_schedules_connector ON workflow_schedules (connector_id);
CREATE INDEX IF NOT EXISTS idx_schedules_user ON workflow_schedules (user_id);

-- Runs of a deleted schedule stay, detached. A run may name a schedule that no longer exists
-- from before this key: such ids are cleared first.
UPDATE unified_workflow_runs SET schedule_id = NULL
    WHERE schedule_id IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM workflow_schedules s WHERE s.schedule_id = unified_workflow_runs.schedule_id);
ALTER TABLE unified_workflow_runs
    ADD CONSTRAINT unified_workflow_runs_schedule_id_fkey
    FOREIGN KEY (schedule_id) REFERENCES workflow_schedules (schedule_id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_unified_runs_schedule ON unified_workflow_runs (schedule_id)
    WHERE schedule_id IS NOT NULL;
