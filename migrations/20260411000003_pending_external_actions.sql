-- The outbox: side-effecting actions the agent proposed, waiting for the user. Created in
-- its final form; the key of workflow_id comes with the workflow definitions table.
CREATE TABLE IF NOT EXISTS pending_external_actions (
    action_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    tool_name TEXT NOT NULL,
    tool_input JSONB NOT NULL,
    display_summary TEXT NOT NULL,
    source_type TEXT NOT NULL DEFAULT 'agent' CHECK (source_type IN ('agent', 'workflow', 'schedule')),
    source_id UUID,
    workflow_id UUID,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'approved', 'rejected', 'executed', 'failed')),
    execution_result JSONB,
    execution_error TEXT,
    reviewed_by UUID,
    reviewed_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    triggering_tool_call_id TEXT,
    blocked_on_action_id UUID REFERENCES pending_external_actions(action_id) ON DELETE SET NULL
);

COMMENT ON COLUMN pending_external_actions.triggering_tool_call_id IS
    'LLM tool_use_id of the tool call that produced this pending change. NULL for non-agent sources.';

CREATE INDEX IF NOT EXISTS idx_pending_ext_actions_user_status ON pending_external_actions (user_id, status);
CREATE INDEX IF NOT EXISTS idx_pending_ext_actions_tool ON pending_external_actions (user_id, tool_name);
CREATE INDEX IF NOT EXISTS idx_pending_ext_actions_workflow
    ON pending_external_actions (workflow_id) WHERE workflow_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_pending_ext_actions_blocked_on
    ON pending_external_actions (blocked_on_action_id) WHERE blocked_on_action_id IS NOT NULL;
