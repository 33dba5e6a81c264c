-- The members of source_ref that statements look chunks up by: a search's neighbour chunks of
-- its result files and rows, and the deletes of one file's or one row's chunks. The GIN index
-- on the whole document must walk the posting list of the member's key (present in every row)
-- for each value, so these lookups get plain btree indexes of their own.
CREATE INDEX IF NOT EXISTS rag_chunks_absolute_path_idx ON rag_chunks ((source_ref->>'absolute_path'))
    WHERE source_kind = 'file';
CREATE INDEX IF NOT EXISTS rag_chunks_row_id_idx ON rag_chunks ((source_ref->>'row_id'))
    WHERE source_kind = 'entity';
