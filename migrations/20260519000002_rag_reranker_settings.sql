-- The reranker of retrieval results: one row, no lock (nothing stored depends on it).
CREATE TABLE IF NOT EXISTS rag_reranker_settings (
    id INTEGER PRIMARY KEY DEFAULT 1,
    provider TEXT NOT NULL DEFAULT '',
    endpoint_url TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    api_key TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT rag_reranker_settings_id_check CHECK (id = 1),
    CONSTRAINT rag_reranker_settings_provider_check CHECK (provider IN ('', 'cohere_compatible'))
);

CREATE TRIGGER set_updated_at
    BEFORE UPDATE ON rag_reranker_settings
    FOR EACH ROW EXECUTE FUNCTION trigger_set_updated_at();

INSERT INTO rag_reranker_settings (id) VALUES (1) ON CONFLICT (id) DO NOTHING;
