-- A user's launchers: a persona, an optional tool preset over the persona's own, folders,
-- a default model and skills added to the persona's, that preset a new conversation.
-- Created in its final form (folders, model, added skills and the built-in flag included).
CREATE TABLE IF NOT EXISTS launchers (
    launcher_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    name TEXT NOT NULL,
    persona_id UUID NOT NULL REFERENCES personas(persona_id) ON DELETE RESTRICT,
    tool_preset_id UUID REFERENCES tool_presets(preset_id) ON DELETE SET NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    input_folders TEXT[] NOT NULL DEFAULT '{}',
    scope_to_paths BOOLEAN NOT NULL DEFAULT FALSE,
    default_model TEXT,
    default_provider_kind TEXT,
    default_cloud_provider TEXT,
    default_local_provider_id UUID,
    added_skills UUID[] NOT NULL DEFAULT '{}',
    is_built_in BOOLEAN NOT NULL DEFAULT FALSE,
    write_folders TEXT[] NOT NULL DEFAULT '{}',
    UNIQUE (user_id, name)
);

CREATE INDEX IF NOT EXISTS launchers_user_idx ON launchers (user_id);
