-- Structured context the agent maintains across abstraction levels (task, architecture,
-- plan, checkpoints, log): one working document per conversation, replaced whole on save.
CREATE TABLE IF NOT EXISTS session_working_docs (
    session_id UUID PRIMARY KEY REFERENCES agent_sessions(session_id) ON DELETE CASCADE,
    document JSONB NOT NULL DEFAULT '{}',
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
