-- Per-user overrides of the agent turn loop's four limits, one row per profile (model kind
-- and conversation class). A NULL cell keeps the loop's own default for that limit. The
-- checks repeat the bounds the service validates.
CREATE TABLE IF NOT EXISTS user_loop_limits (
    user_id UUID NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,
    model_kind TEXT NOT NULL CHECK (model_kind IN ('local', 'cloud')),
    conversation_class TEXT NOT NULL CHECK (conversation_class IN ('manual', 'workflow')),
    max_iterations INTEGER CHECK (max_iterations BETWEEN 1 AND 100),
    max_same_tool_same_input INTEGER CHECK (max_same_tool_same_input BETWEEN 2 AND 50),
    stuck_cap INTEGER CHECK (stuck_cap BETWEEN 1 AND 50),
    max_consecutive_tool_errors INTEGER CHECK (max_consecutive_tool_errors BETWEEN 1 AND 20),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, model_kind, conversation_class)
);
