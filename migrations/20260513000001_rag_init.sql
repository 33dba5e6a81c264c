-- The retrieval index: one row per embedded piece of an entity row or a file. Vectors are
-- stored as plain real arrays of exactly 1024 components (kept in the row, never compressed
-- or moved out of line) and compared in the process; there is no vector index.
CREATE TABLE IF NOT EXISTS rag_chunks (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    source_kind TEXT NOT NULL,
    source_ref JSONB NOT NULL,
    content TEXT NOT NULL,
    embedding REAL[] NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    token_count INTEGER,
    metadata JSONB,
    content_hash TEXT,
    indexed_at TIMESTAMPTZ DEFAULT now(),
    CONSTRAINT rag_chunks_source_kind_check CHECK (source_kind IN ('entity', 'file')),
    CONSTRAINT rag_chunks_embedding_check CHECK (
        array_ndims(embedding) = 1
        AND array_lower(embedding, 1) = 1
        AND cardinality(embedding) = 1024
        AND array_position(embedding, NULL) IS NULL)
);

ALTER TABLE rag_chunks ALTER COLUMN embedding SET STORAGE PLAIN;

CREATE INDEX IF NOT EXISTS rag_chunks_source_ref_gin_idx ON rag_chunks USING GIN (source_ref);
CREATE INDEX IF NOT EXISTS rag_chunks_source_kind_idx ON rag_chunks (source_kind);
