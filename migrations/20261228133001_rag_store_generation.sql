-- The generation of the chunk store: raised by every reset and by every change of a field that
-- decides the vectors (provider, model, endpoint, key, dimensions). An indexing job reads it with
-- the settings it embeds with and writes its chunks only while it is unchanged, so a job that
-- embedded with the old model writes nothing into a store reset or switched under it.
ALTER TABLE rag_embedding_settings ADD COLUMN IF NOT EXISTS store_generation BIGINT NOT NULL DEFAULT 0;

CREATE OR REPLACE FUNCTION rag_embedding_settings_generation()
RETURNS TRIGGER AS $$
BEGIN
    IF NEW.provider IS DISTINCT FROM OLD.provider
        OR NEW.model IS DISTINCT FROM OLD.model
        OR NEW.output_dim IS DISTINCT FROM OLD.output_dim
        OR NEW.truncate_dim IS DISTINCT FROM OLD.truncate_dim
        OR NEW.endpoint_url IS DISTINCT FROM OLD.endpoint_url
        OR NEW.api_key IS DISTINCT FROM OLD.api_key THEN
        NEW.store_generation := GREATEST(NEW.store_generation, OLD.store_generation + 1);
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS rag_embedding_settings_generation_trigger ON rag_embedding_settings;
CREATE TRIGGER rag_embedding_settings_generation_trigger
    BEFORE UPDATE ON rag_embedding_settings
    FOR EACH ROW EXECUTE FUNCTION rag_embedding_settings_generation();
