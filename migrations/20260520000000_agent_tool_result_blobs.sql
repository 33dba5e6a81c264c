-- Tool results too large for the history, stored whole and read back by reference.
CREATE TABLE IF NOT EXISTS agent_tool_result_blobs (
    ref_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES agent_sessions(session_id) ON DELETE CASCADE,
    message_id UUID REFERENCES agent_messages(message_id) ON DELETE SET NULL,
    tool_use_id TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    iteration INT NOT NULL,
    status TEXT NOT NULL,
    summary TEXT NOT NULL,
    body TEXT NOT NULL,
    size_bytes INT NOT NULL,
    kind TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS agent_tool_result_blobs_session_idx ON agent_tool_result_blobs (session_id);
CREATE INDEX IF NOT EXISTS agent_tool_result_blobs_tool_use_idx ON agent_tool_result_blobs (tool_use_id);
