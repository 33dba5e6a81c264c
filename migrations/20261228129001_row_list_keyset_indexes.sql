-- A row list is read by keyset pages (created_at, row_id, newest first) of the caller's rows:
-- each page is a range of these indexes instead of a sort of the whole type. Native tables made
-- from now on get theirs with the table; the ones that exist get it here.
CREATE INDEX IF NOT EXISTS idx_custom_entity_rows_type_user_list
    ON custom_entity_rows (entity_type_id, user_id, created_at DESC, row_id DESC);

DO $$
DECLARE
    t text;
BEGIN
    FOR t IN SELECT table_name FROM custom_entity_types
             WHERE table_name IS NOT NULL AND to_regclass(quote_ident(table_name)) IS NOT NULL
    LOOP
        EXECUTE format('DROP INDEX IF EXISTS %I', 'idx_' || t || '_user');
        EXECUTE format('CREATE INDEX %I ON %I (user_id, created_at DESC, row_id DESC)', 'idx_' || t || '_user', t);
    END LOOP;
END $$;
