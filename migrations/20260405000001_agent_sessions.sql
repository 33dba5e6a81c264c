-- Agent conversations and their transcripts. Created in their final form; the later
-- versions that add columns are no-ops here. The keys to tool presets, personas and local
-- providers come with those tables; the duplicate guard and the full-text columns with the
-- session store.
CREATE TABLE IF NOT EXISTS agent_sessions (
    session_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL,
    entry_point TEXT NOT NULL DEFAULT 'freeform',
    entry_point_id UUID,
    title TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    input_entity_type_ids UUID[] NOT NULL DEFAULT '{}',
    input_row_ids UUID[],
    path_id UUID,
    model TEXT NOT NULL,
    system_prompt TEXT NOT NULL,
    total_input_tokens INTEGER NOT NULL DEFAULT 0,
    total_output_tokens INTEGER NOT NULL DEFAULT 0,
    extracted_workflow_id UUID,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    completed_at TIMESTAMPTZ,
    capture_snapshots BOOLEAN NOT NULL DEFAULT true,
    pre_summary_text TEXT,
    pre_summary_anchor_message_id UUID,
    pre_summary_generated_at TIMESTAMPTZ,
    user_summary_text TEXT,
    user_summary_updated_at TIMESTAMPTZ,
    final_summary_mode TEXT NOT NULL DEFAULT 'merged',
    final_summary_manual_text TEXT,
    next_turn_default_n INTEGER NOT NULL DEFAULT 5,
    next_turn_include_summary BOOLEAN NOT NULL DEFAULT true,
    next_turn_include_pre_cut_messages BOOLEAN NOT NULL DEFAULT false,
    enabled_tools TEXT[],
    input_files TEXT[] NOT NULL DEFAULT '{}',
    input_folders TEXT[] NOT NULL DEFAULT '{}',
    scope_to_paths BOOLEAN NOT NULL DEFAULT false,
    preset_id UUID,
    output_entity_type_ids UUID[] NOT NULL DEFAULT '{}',
    parent_session_id UUID REFERENCES agent_sessions(session_id) ON DELETE CASCADE,
    persona_id UUID,
    provider_kind TEXT,
    cloud_provider TEXT,
    local_provider_id UUID,
    active_mcp_servers UUID[] NOT NULL DEFAULT '{}',
    write_files TEXT[] NOT NULL DEFAULT '{}',
    write_folders TEXT[] NOT NULL DEFAULT '{}',
    primary_folder TEXT,
    CONSTRAINT agent_sessions_final_summary_mode_check
        CHECK (final_summary_mode IN ('pre', 'user', 'merged', 'manual')),
    CONSTRAINT agent_sessions_next_turn_default_n_check
        CHECK (next_turn_default_n >= 0 AND next_turn_default_n <= 1000),
    CONSTRAINT agent_sessions_provider_snapshot_shape CHECK (
        provider_kind IS NULL
        OR (provider_kind = 'cloud' AND cloud_provider IS NOT NULL AND local_provider_id IS NULL)
        OR (provider_kind = 'local' AND cloud_provider IS NULL))
);

CREATE INDEX IF NOT EXISTS idx_agent_sessions_entry_point
    ON agent_sessions (user_id, entry_point, entry_point_id) WHERE status != 'archived';
CREATE INDEX IF NOT EXISTS idx_agent_sessions_user ON agent_sessions (user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS agent_sessions_preset_id_idx ON agent_sessions (preset_id) WHERE preset_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS agent_sessions_parent_idx
    ON agent_sessions (parent_session_id) WHERE parent_session_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS agent_sessions_persona_id_idx ON agent_sessions (persona_id) WHERE persona_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS agent_sessions_local_provider_id_idx
    ON agent_sessions (local_provider_id) WHERE local_provider_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS agent_messages (
    message_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id UUID NOT NULL REFERENCES agent_sessions(session_id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content JSONB NOT NULL,
    tool_calls JSONB,
    pending_change_ids UUID[],
    input_tokens INTEGER,
    output_tokens INTEGER,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    is_interjection BOOLEAN NOT NULL DEFAULT FALSE,
    delivered_iteration INTEGER,
    seq BIGINT
);

CREATE INDEX IF NOT EXISTS idx_agent_messages_session ON agent_messages (session_id, created_at ASC);
CREATE INDEX IF NOT EXISTS agent_messages_pending_interjections_idx
    ON agent_messages (session_id, created_at ASC) WHERE is_interjection AND delivered_iteration IS NULL;
CREATE INDEX IF NOT EXISTS agent_messages_session_seq_idx ON agent_messages (session_id, seq ASC);

ALTER TABLE agent_sessions DROP CONSTRAINT IF EXISTS agent_sessions_pre_summary_anchor_message_id_fkey;
ALTER TABLE agent_sessions ADD CONSTRAINT agent_sessions_pre_summary_anchor_message_id_fkey
    FOREIGN KEY (pre_summary_anchor_message_id) REFERENCES agent_messages(message_id) ON DELETE SET NULL;

CREATE TABLE IF NOT EXISTS agent_message_overrides (
    session_id UUID NOT NULL REFERENCES agent_sessions(session_id) ON DELETE CASCADE,
    message_id UUID NOT NULL REFERENCES agent_messages(message_id) ON DELETE CASCADE,
    included BOOLEAN NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (session_id, message_id)
);
