-- Folders bound to an entity type or an entity group of the user: the same subject on disk
-- and in the tables. The subject has no foreign key; the service checks its owner.
CREATE TABLE IF NOT EXISTS folder_bindings (
    binding_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('entity_type', 'group')),
    scope_id UUID NOT NULL,
    folder_path TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, scope_kind, scope_id, folder_path)
);

CREATE INDEX IF NOT EXISTS folder_bindings_user_scope_idx ON folder_bindings (user_id, scope_kind, scope_id);
