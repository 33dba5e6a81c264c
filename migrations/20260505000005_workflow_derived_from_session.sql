-- A workflow chain derived from a conversation keeps living when the conversation goes.
ALTER TABLE workflows DROP CONSTRAINT IF EXISTS workflows_derived_from_session_id_fkey;
ALTER TABLE workflows ADD CONSTRAINT workflows_derived_from_session_id_fkey
    FOREIGN KEY (derived_from_session_id) REFERENCES agent_sessions(session_id) ON DELETE SET NULL;
