-- A user's named identities for the agent, with the keys that point at them. Created in
-- its final form (description included).
CREATE TABLE IF NOT EXISTS personas (
    persona_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    system_prompt TEXT NOT NULL,
    tool_preset_id UUID REFERENCES tool_presets(preset_id) ON DELETE SET NULL,
    default_skills UUID[] NOT NULL DEFAULT '{}',
    is_built_in BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, name)
);

CREATE INDEX IF NOT EXISTS personas_user_idx ON personas (user_id);
CREATE UNIQUE INDEX IF NOT EXISTS personas_one_builtin_per_user_idx ON personas (user_id) WHERE is_built_in = TRUE;

ALTER TABLE agent_sessions DROP CONSTRAINT IF EXISTS agent_sessions_persona_id_fkey;
ALTER TABLE agent_sessions ADD CONSTRAINT agent_sessions_persona_id_fkey
    FOREIGN KEY (persona_id) REFERENCES personas(persona_id) ON DELETE SET NULL;

ALTER TABLE user_agent_defaults DROP CONSTRAINT IF EXISTS user_agent_defaults_default_persona_id_fkey;
ALTER TABLE user_agent_defaults ADD CONSTRAINT user_agent_defaults_default_persona_id_fkey
    FOREIGN KEY (default_persona_id) REFERENCES personas(persona_id) ON DELETE SET NULL;
