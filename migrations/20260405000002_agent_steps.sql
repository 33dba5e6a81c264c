-- The structured record of every action of a turn. Created in its final form.
CREATE TABLE IF NOT EXISTS agent_steps (
    step_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES agent_sessions(session_id) ON DELETE CASCADE,
    step_order INTEGER NOT NULL,
    step_type TEXT NOT NULL,
    tool_name TEXT,
    tool_input JSONB,
    tool_output JSONB,
    content TEXT,
    was_approved BOOLEAN,
    was_edited BOOLEAN DEFAULT FALSE,
    original_tool_input JSONB,
    duration_ms INTEGER,
    input_tokens INTEGER,
    output_tokens INTEGER,
    pending_change_ids UUID[],
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    pinned_references JSONB,
    stop_reason TEXT,
    tool_use_id TEXT
);

CREATE INDEX IF NOT EXISTS idx_agent_steps_session ON agent_steps (session_id, step_order ASC);
CREATE INDEX IF NOT EXISTS idx_agent_steps_tool_use_id
    ON agent_steps (session_id, tool_use_id) WHERE tool_use_id IS NOT NULL;
