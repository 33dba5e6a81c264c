-- The entity types and groups a launcher is about, with the subject's default launcher
-- (at most one per subject). Subject ids have no foreign key: the service checks them.
CREATE TABLE IF NOT EXISTS launcher_subjects (
    launcher_id UUID NOT NULL REFERENCES launchers(launcher_id) ON DELETE CASCADE,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('entity_type', 'group')),
    scope_id UUID NOT NULL,
    is_default BOOLEAN NOT NULL DEFAULT FALSE,
    PRIMARY KEY (launcher_id, scope_kind, scope_id)
);

CREATE INDEX IF NOT EXISTS launcher_subjects_scope_idx ON launcher_subjects (scope_kind, scope_id);
CREATE UNIQUE INDEX IF NOT EXISTS launcher_subjects_one_default_per_subject
    ON launcher_subjects (scope_kind, scope_id) WHERE is_default;
