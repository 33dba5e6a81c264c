-- A user's skills: instruction texts kept in the row (`body`) or in a folder on disk whose
-- SKILL.md the row points at (`folder_path`, with the body as of the last sync). Created in
-- its final form (folder path included). Personas and launchers keep skill ids in arrays
-- without a foreign key.
CREATE TABLE IF NOT EXISTS skills (
    skill_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    body TEXT,
    folder_path TEXT,
    attachment_count INTEGER,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (user_id, name)
);
