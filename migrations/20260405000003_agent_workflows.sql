-- Workflows recorded from a conversation's steps (the older, per-conversation form).
CREATE TABLE IF NOT EXISTS agent_workflows (
    workflow_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    input_entity_type_id UUID,
    output_entity_type_id UUID,
    source_session_id UUID REFERENCES agent_sessions(session_id),
    steps JSONB NOT NULL DEFAULT '[]'::jsonb,
    require_approval BOOLEAN NOT NULL DEFAULT TRUE,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_agent_workflows_user ON agent_workflows (user_id, status, created_at DESC);
