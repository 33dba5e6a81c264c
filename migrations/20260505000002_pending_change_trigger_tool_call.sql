-- The tool call behind an agent's pending file change.
ALTER TABLE pending_filesystem_changes ADD COLUMN IF NOT EXISTS triggering_tool_call_id TEXT;

COMMENT ON COLUMN pending_filesystem_changes.triggering_tool_call_id IS
    'LLM tool_use_id of the tool call that produced this pending change. NULL for non-agent sources.';
