-- Shell commands the agent may not run on its own, waiting for the user. Approving one runs
-- it; the outcome (or the failure, or the rejection reason) is kept on the row.
CREATE TABLE IF NOT EXISTS pending_command_approvals (
    approval_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    session_id UUID REFERENCES agent_sessions(session_id) ON DELETE SET NULL,
    command TEXT NOT NULL,
    working_dir TEXT NOT NULL,
    "binary" TEXT,
    description TEXT,
    allowlisted BOOLEAN NOT NULL DEFAULT false,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'approved', 'rejected', 'executed', 'failed')),
    execution_result JSONB,
    execution_error TEXT,
    triggering_tool_call_id TEXT,
    reviewed_by UUID REFERENCES users(user_id) ON DELETE SET NULL,
    reviewed_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_cmd_approvals_user_status ON pending_command_approvals (user_id, status);
