-- A user's entity types and groups bound to one persona each, for the client to offer when a
-- conversation is set up for them. The scope has no foreign key (it names one of two tables);
-- the service checks it when the binding is made.
CREATE TABLE IF NOT EXISTS persona_bindings (
    binding_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('entity_type', 'group')),
    scope_id UUID NOT NULL,
    persona_id UUID NOT NULL REFERENCES personas(persona_id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, scope_kind, scope_id)
);

CREATE INDEX IF NOT EXISTS persona_bindings_persona_idx ON persona_bindings (persona_id);
CREATE INDEX IF NOT EXISTS persona_bindings_user_scope_idx ON persona_bindings (user_id, scope_kind, scope_id);
