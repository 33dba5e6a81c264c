-- Once chunks were embedded the model is locked: an update that keeps the lock and changes
-- a field that decides the vectors is refused. Setting the lock, clearing it (the reset) and
-- every other change pass.
CREATE OR REPLACE FUNCTION rag_embedding_settings_lock_check()
RETURNS TRIGGER AS $$
BEGIN
    IF OLD.locked_at IS NOT NULL AND NEW.locked_at IS NOT NULL AND (
           NEW.provider IS DISTINCT FROM OLD.provider
        OR NEW.model IS DISTINCT FROM OLD.model
        OR NEW.output_dim IS DISTINCT FROM OLD.output_dim
        OR NEW.truncate_dim IS DISTINCT FROM OLD.truncate_dim
        OR NEW.endpoint_url IS DISTINCT FROM OLD.endpoint_url
        OR NEW.api_key IS DISTINCT FROM OLD.api_key) THEN
        RAISE EXCEPTION 'RAG embedding model is locked (locked_at = %). '
                        'Use Reset RAG to change the model.', OLD.locked_at
            USING ERRCODE = 'check_violation';
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS rag_embedding_settings_lock_trigger ON rag_embedding_settings;
CREATE TRIGGER rag_embedding_settings_lock_trigger
    BEFORE UPDATE ON rag_embedding_settings
    FOR EACH ROW EXECUTE FUNCTION rag_embedding_settings_lock_check();
