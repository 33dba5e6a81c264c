-- A second save of the same message within five seconds is dropped: same conversation, same
-- role, equal content (as JSONB values, so key order and white space do not count). now() is
-- the start of the inserting transaction.
CREATE OR REPLACE FUNCTION agent_messages_dedup_trigger() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (
        SELECT 1 FROM agent_messages
        WHERE session_id = NEW.session_id
          AND role = NEW.role
          AND content = NEW.content
          AND created_at > now() - interval '5 seconds'
    ) THEN
        RETURN NULL;
    END IF;
    RETURN NEW;
END;
$$;

DROP TRIGGER IF EXISTS agent_messages_dedup_before_insert ON agent_messages;
CREATE TRIGGER agent_messages_dedup_before_insert
    BEFORE INSERT ON agent_messages
    FOR EACH ROW EXECUTE FUNCTION agent_messages_dedup_trigger();
