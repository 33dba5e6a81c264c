-- A user's entity types and groups bound to one tool preset each, for the client to offer when
-- a conversation is set up for them. The scope has no foreign key (it names one of two tables);
-- the service checks it when the binding is made.
CREATE TABLE IF NOT EXISTS tool_preset_bindings (
    binding_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('entity_type', 'group')),
    scope_id UUID NOT NULL,
    preset_id UUID NOT NULL REFERENCES tool_presets(preset_id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, scope_kind, scope_id)
);

CREATE INDEX IF NOT EXISTS tool_preset_bindings_preset_idx ON tool_preset_bindings (preset_id);
CREATE INDEX IF NOT EXISTS tool_preset_bindings_user_scope_idx ON tool_preset_bindings (user_id, scope_kind, scope_id);
