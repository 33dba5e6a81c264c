-- A conversation's local provider goes with the provider row.
ALTER TABLE agent_sessions DROP CONSTRAINT IF EXISTS agent_sessions_local_provider_id_fkey;
ALTER TABLE agent_sessions ADD CONSTRAINT agent_sessions_local_provider_id_fkey
    FOREIGN KEY (local_provider_id) REFERENCES user_local_providers(id) ON DELETE SET NULL;
