-- The SHA-256 of what an applied change left on disk (64 lower-case hexadecimal
-- characters), so that a revert or a restore can tell whether the file was edited since.
-- NULL until the change is applied, and for a change that wrote nothing.
ALTER TABLE pending_filesystem_changes ADD COLUMN IF NOT EXISTS applied_sha256 TEXT;
