-- Writes of rag_chunks made outside the process's chunk writer (psql, another process, a
-- restore) send a notice on "rag_chunks_changed", so the in-process vector index reloads.
-- The writer's own transactions set zarvo.rag_chunks_writer and are skipped: their writes
-- reach the index when they commit. A notice is sent only when its transaction commits.
CREATE OR REPLACE FUNCTION rag_chunks_notify_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF coalesce(current_setting('zarvo.rag_chunks_writer', true), '') = 'on' THEN
        RETURN NULL;
    END IF;
    PERFORM pg_notify('rag_chunks_changed', '');
    RETURN NULL;
END;
$$;

DROP TRIGGER IF EXISTS rag_chunks_change_notice ON rag_chunks;
CREATE TRIGGER rag_chunks_change_notice
    AFTER INSERT OR UPDATE OR DELETE ON rag_chunks
    FOR EACH STATEMENT EXECUTE FUNCTION rag_chunks_notify_change();

DROP TRIGGER IF EXISTS rag_chunks_truncate_notice ON rag_chunks;
CREATE TRIGGER rag_chunks_truncate_notice
    AFTER TRUNCATE ON rag_chunks
    FOR EACH STATEMENT EXECUTE FUNCTION rag_chunks_notify_change();
