-- Named tool selections of a user, with the keys that point at them.
CREATE TABLE IF NOT EXISTS tool_presets (
    preset_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    name TEXT NOT NULL,
    included_categories TEXT[] NOT NULL DEFAULT '{}',
    also_include TEXT[] NOT NULL DEFAULT '{}',
    also_exclude TEXT[] NOT NULL DEFAULT '{}',
    mcp_servers UUID[] NOT NULL DEFAULT '{}',
    is_built_in BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, name)
);

CREATE INDEX IF NOT EXISTS tool_presets_user_idx ON tool_presets (user_id);

ALTER TABLE agent_sessions DROP CONSTRAINT IF EXISTS agent_sessions_preset_id_fkey;
ALTER TABLE agent_sessions ADD CONSTRAINT agent_sessions_preset_id_fkey
    FOREIGN KEY (preset_id) REFERENCES tool_presets(preset_id) ON DELETE SET NULL;

ALTER TABLE user_agent_defaults DROP CONSTRAINT IF EXISTS user_agent_defaults_default_preset_id_fkey;
ALTER TABLE user_agent_defaults ADD CONSTRAINT user_agent_defaults_default_preset_id_fkey
    FOREIGN KEY (default_preset_id) REFERENCES tool_presets(preset_id) ON DELETE SET NULL;
