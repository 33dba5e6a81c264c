-- Moves of a file or folder: the source stays in path, the destination goes to to_path.
ALTER TABLE pending_filesystem_changes ADD COLUMN IF NOT EXISTS to_path TEXT;

ALTER TABLE pending_filesystem_changes DROP CONSTRAINT IF EXISTS pending_filesystem_changes_op_check;
ALTER TABLE pending_filesystem_changes
    ADD CONSTRAINT pending_filesystem_changes_op_check CHECK (op IN ('write', 'edit', 'move'));

ALTER TABLE pending_filesystem_changes
    ADD CONSTRAINT move_requires_to_path CHECK (op <> 'move' OR to_path IS NOT NULL),
    ADD CONSTRAINT move_no_content_fields
        CHECK (op <> 'move' OR (proposed_content IS NULL AND old_string IS NULL AND new_string IS NULL)),
    ADD CONSTRAINT to_path_only_for_move CHECK (op = 'move' OR to_path IS NULL);
