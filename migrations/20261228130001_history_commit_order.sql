-- Each history entry names the transaction that wrote it, so the pull can hand entries out in
-- the order their transactions can be known to have ended: a transaction that started early and
-- commits late still gets its entries handed out, after those of transactions that ended
-- before it. Entries written before this column existed share this migration's transaction.

ALTER TABLE entity_row_change_history
    ADD COLUMN IF NOT EXISTS xact_id xid8 NOT NULL DEFAULT pg_current_xact_id();

CREATE INDEX IF NOT EXISTS idx_change_history_user_xact
    ON entity_row_change_history (user_id, xact_id, history_id);
