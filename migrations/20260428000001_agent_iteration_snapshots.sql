-- What the model received on each captured iteration of an agent turn.
ALTER TABLE agent_sessions ADD COLUMN IF NOT EXISTS capture_snapshots BOOLEAN NOT NULL DEFAULT true;

CREATE TABLE IF NOT EXISTS agent_iteration_snapshots (
    snapshot_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES agent_sessions(session_id) ON DELETE CASCADE,
    turn_id UUID NOT NULL,
    iteration INTEGER NOT NULL,
    captured_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    system_prompt TEXT NOT NULL,
    messages JSONB NOT NULL,
    tools_digest JSONB NOT NULL,
    tools_full JSONB,
    cache_checkpoint_index INTEGER,
    within_turn_cache_index INTEGER,
    model TEXT NOT NULL,
    est_system_tokens INTEGER NOT NULL,
    est_tools_tokens INTEGER NOT NULL,
    est_messages_tokens INTEGER NOT NULL,
    est_total_tokens INTEGER NOT NULL,
    collapsed_blocks INTEGER NOT NULL DEFAULT 0,
    collapsed_chars INTEGER NOT NULL DEFAULT 0,
    actual_input_tokens INTEGER,
    actual_output_tokens INTEGER,
    actual_cache_creation_tokens INTEGER,
    actual_cache_read_tokens INTEGER,
    stop_reason TEXT,
    completed_at TIMESTAMPTZ,
    capture_version SMALLINT NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS idx_iter_snap_session_captured ON agent_iteration_snapshots (session_id, captured_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_iter_snap_session_turn_iter
    ON agent_iteration_snapshots (session_id, turn_id, iteration);
