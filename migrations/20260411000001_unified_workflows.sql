-- Unified workflows: definitions with ordered steps, their runs and per-step results, and the
-- runs of the older template chains. Created in final form. Keys added later, once the tables
-- they point at exist: unified_workflow_runs.batch_id with workflow_run_batches,
-- unified_workflow_runs.process_id with the process link, pending_external_actions.workflow_id
-- with the first migration after the outbox, unified_workflow_runs.schedule_id with the
-- scheduler's table.

CREATE TYPE workflow_run_status AS ENUM
    ('pending', 'running', 'completed', 'failed', 'cancelled', 'skipped_no_matches');

CREATE TABLE IF NOT EXISTS unified_workflows (
    workflow_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    input_entity_type_ids JSONB NOT NULL DEFAULT '[]'::jsonb,
    output_entity_type_id UUID,
    source_session_id UUID REFERENCES agent_sessions (session_id) ON DELETE SET NULL,
    execution_mode TEXT NOT NULL DEFAULT 'agent'
        CONSTRAINT unified_workflows_execution_mode_check
        CHECK (execution_mode IN ('template_chain', 'agent', 'tag_triggered')),
    require_approval BOOLEAN NOT NULL DEFAULT TRUE,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'archived')),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    default_concurrency JSONB,
    config JSONB,
    accepted_input_kinds TEXT[] NOT NULL DEFAULT ARRAY['rows']
        CONSTRAINT unified_workflows_accepted_input_kinds_check
        CHECK (accepted_input_kinds <@ ARRAY['rows', 'files'] AND cardinality(accepted_input_kinds) >= 1),
    enabled_tools TEXT[],
    allowed_fs_roots TEXT[],
    allowed_fs_write_roots TEXT[],
    row_write_constraints JSONB NOT NULL DEFAULT '[]'::jsonb,
    default_file_scope JSONB
);

CREATE INDEX IF NOT EXISTS idx_unified_workflows_user ON unified_workflows (user_id, status, updated_at DESC);

CREATE TABLE IF NOT EXISTS unified_workflow_steps (
    step_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workflow_id UUID NOT NULL REFERENCES unified_workflows (workflow_id) ON DELETE CASCADE,
    step_order INT NOT NULL,
    step_type TEXT NOT NULL
        CONSTRAINT unified_workflow_steps_step_type_check
        CHECK (step_type IN ('template', 'tool_call', 'user_prompt')),
    template_id UUID REFERENCES prompt_templates (template_id) ON DELETE SET NULL,
    tool_name TEXT,
    tool_input JSONB,
    content TEXT,
    metadata JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMENT ON TABLE unified_workflow_steps IS
    'template steps use template_id; tool_call steps use tool_name and tool_input; user_prompt steps use content';

CREATE UNIQUE INDEX IF NOT EXISTS idx_unified_steps_order ON unified_workflow_steps (workflow_id, step_order);

CREATE TABLE IF NOT EXISTS unified_workflow_runs (
    run_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workflow_id UUID NOT NULL REFERENCES unified_workflows (workflow_id) ON DELETE CASCADE,
    user_id UUID NOT NULL,
    status workflow_run_status NOT NULL DEFAULT 'pending',
    execution_mode TEXT NOT NULL DEFAULT 'agent',
    session_ids UUID[] DEFAULT '{}',
    total_rows_created INT NOT NULL DEFAULT 0,
    error_message TEXT,
    started_at TIMESTAMPTZ,
    completed_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    process_id UUID,
    batch_id UUID,
    input_file_path TEXT,
    schedule_id UUID,
    scheduled_query_spec JSONB,
    scheduled_resolved_row_ids JSONB,
    outcome_failed BOOLEAN,
    outcome_evaluated_at TIMESTAMPTZ,
    validators_total INT NOT NULL DEFAULT 0,
    validators_passed INT NOT NULL DEFAULT 0,
    outcome_source TEXT NOT NULL DEFAULT 'auto' CHECK (outcome_source IN ('auto', 'manual'))
);

COMMENT ON COLUMN unified_workflow_runs.outcome_source IS
    '''auto'' = set by the post-execution validator evaluator; ''manual'' = set through the override endpoint by an operator';

CREATE INDEX IF NOT EXISTS idx_unified_runs_schedule ON unified_workflow_runs (schedule_id)
    WHERE schedule_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_unified_runs_outcome ON unified_workflow_runs (workflow_id, outcome_failed)
    WHERE outcome_failed IS NOT NULL;

CREATE TABLE IF NOT EXISTS unified_workflow_step_results (
    result_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    run_id UUID NOT NULL REFERENCES unified_workflow_runs (run_id) ON DELETE CASCADE,
    step_id UUID NOT NULL REFERENCES unified_workflow_steps (step_id) ON DELETE CASCADE,
    status workflow_run_status NOT NULL DEFAULT 'pending',
    rows_created INT NOT NULL DEFAULT 0,
    error_message TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Runs of the older template chains.
CREATE TABLE IF NOT EXISTS workflow_runs (
    run_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workflow_id UUID NOT NULL REFERENCES workflows (workflow_id) ON DELETE CASCADE,
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    status workflow_run_status NOT NULL DEFAULT 'pending',
    started_at TIMESTAMPTZ,
    completed_at TIMESTAMPTZ,
    error_message TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS workflow_step_results (
    result_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    run_id UUID NOT NULL REFERENCES workflow_runs (run_id) ON DELETE CASCADE,
    step_id UUID NOT NULL REFERENCES workflow_steps (step_id) ON DELETE CASCADE,
    status workflow_run_status NOT NULL DEFAULT 'pending',
    rows_created INT NOT NULL DEFAULT 0,
    error_message TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
