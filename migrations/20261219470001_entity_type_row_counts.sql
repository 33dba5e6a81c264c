-- The list of a user's entity types carries each type's number of rows, and reads them in the
-- statement that lists the types. A type with a table of its own is counted through this
-- function, which reads the stored table name as a relation (so the name is quoted as the
-- server quotes it, whatever the row holds) and counts the user's rows in it. A table that
-- cannot be counted (dropped, renamed, without a user_id column) gives NULL instead of failing
-- the whole list; the caller counts that type again by itself to learn why.
CREATE OR REPLACE FUNCTION entity_type_native_row_count(p_table TEXT, p_user_id UUID) RETURNS BIGINT
LANGUAGE plpgsql STABLE AS $$
DECLARE
    rel REGCLASS;
    n BIGINT;
BEGIN
    rel := to_regclass(p_table);
    IF rel IS NULL THEN
        RETURN NULL;
    END IF;
    EXECUTE format('SELECT COUNT(*) FROM %s WHERE user_id = $1', rel) INTO n USING p_user_id;
    RETURN n;
EXCEPTION WHEN OTHERS THEN
    RETURN NULL;
END
$$;
