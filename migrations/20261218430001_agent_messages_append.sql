-- The duplicate guard applies to messages saved on their own (interjections, a resent save),
-- not to the messages a turn appends to its transcript: each of those is a message of its own
-- even when its text repeats an earlier one ("continue" sent twice, a call the model repeats).
-- A turn's save sets `zarvo.transcript_append` to 'on' for its transaction.
CREATE OR REPLACE FUNCTION agent_messages_dedup_trigger() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    IF current_setting('zarvo.transcript_append', true) = 'on' THEN
        RETURN NEW;
    END IF;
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
