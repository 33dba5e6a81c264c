-- What the agent said it meant by a change, and whether it started the change on its own.
ALTER TABLE pending_filesystem_changes
    ADD COLUMN IF NOT EXISTS intent TEXT,
    ADD COLUMN IF NOT EXISTS self_directed BOOLEAN NOT NULL DEFAULT false;
