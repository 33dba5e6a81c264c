-- Full-text search over conversation titles and the spoken text of messages. Only text blocks
-- are indexed: tool calls, tool results and thinking stay out, so file dumps do not dominate
-- the ranking. The configuration 'simple' lower-cases and splits without stemming, so text in
-- any language is found.
CREATE OR REPLACE FUNCTION agent_message_searchable_text(content JSONB) RETURNS TEXT
LANGUAGE SQL IMMUTABLE PARALLEL SAFE AS $$
    SELECT string_agg(block->>'text', ' ' ORDER BY position)
    FROM jsonb_array_elements(content) WITH ORDINALITY AS element(block, position)
    WHERE block->>'type' = 'text' AND block->>'text' IS NOT NULL
$$;

ALTER TABLE agent_messages ADD COLUMN IF NOT EXISTS content_tsv tsvector
    GENERATED ALWAYS AS (to_tsvector('simple', coalesce(agent_message_searchable_text(content), ''))) STORED;
CREATE INDEX IF NOT EXISTS idx_agent_messages_content_tsv ON agent_messages USING GIN (content_tsv);

ALTER TABLE agent_sessions ADD COLUMN IF NOT EXISTS title_tsv tsvector
    GENERATED ALWAYS AS (to_tsvector('simple', coalesce(title, ''))) STORED;
CREATE INDEX IF NOT EXISTS idx_agent_sessions_title_tsv ON agent_sessions USING GIN (title_tsv);
