-- Each user's agent defaults: one row, made by the first write of any of its columns.
-- Created in its final form; later versions that add its columns are no-ops. The keys of
-- default_preset_id and default_persona_id come with the tables they point to.
CREATE TABLE IF NOT EXISTS user_agent_defaults (
    user_id UUID PRIMARY KEY,
    default_enabled_tools TEXT[] NOT NULL DEFAULT '{}',
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    default_next_turn_n INTEGER NOT NULL DEFAULT 5,
    default_preset_id UUID,
    default_fs_roots TEXT[],
    default_persona_id UUID,
    command_allowlist TEXT[] NOT NULL DEFAULT '{}',
    project_roots TEXT[] NOT NULL DEFAULT '{}',
    agent_shell TEXT,
    command_denylist TEXT[] NOT NULL DEFAULT '{}'
);

ALTER TABLE user_agent_defaults DROP CONSTRAINT IF EXISTS user_agent_defaults_default_next_turn_n_check;
ALTER TABLE user_agent_defaults ADD CONSTRAINT user_agent_defaults_default_next_turn_n_check
    CHECK (default_next_turn_n BETWEEN 0 AND 1000);
