-- The task list an agent keeps for one conversation.
CREATE TABLE IF NOT EXISTS agent_session_checklist_items (
    item_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES agent_sessions(session_id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    text TEXT NOT NULL CHECK (char_length(text) BETWEEN 1 AND 200),
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'in_progress', 'done', 'skipped')),
    triggering_tool_call_id TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS agent_session_checklist_items_session_position_idx
    ON agent_session_checklist_items (session_id, position);
CREATE INDEX IF NOT EXISTS agent_session_checklist_items_session_status_idx
    ON agent_session_checklist_items (session_id, status);
