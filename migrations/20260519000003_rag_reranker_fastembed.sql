-- The in-process cross-encoder joins the reranker providers.
ALTER TABLE rag_reranker_settings DROP CONSTRAINT IF EXISTS rag_reranker_settings_provider_check;
ALTER TABLE rag_reranker_settings ADD CONSTRAINT rag_reranker_settings_provider_check
    CHECK (provider IN ('', 'fastembed', 'cohere_compatible'));
