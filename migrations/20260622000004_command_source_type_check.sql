-- Shell commands propose file changes too: their output is already on disk when reviewed.
ALTER TABLE pending_filesystem_changes DROP CONSTRAINT IF EXISTS pending_filesystem_changes_source_type_check;
ALTER TABLE pending_filesystem_changes ADD CONSTRAINT pending_filesystem_changes_source_type_check
    CHECK (source_type IN ('agent', 'template', 'workflow', 'command'));
