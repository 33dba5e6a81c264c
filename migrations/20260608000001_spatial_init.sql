-- The spatial extension, when the server offers it. Geo fields of native row tables and the
-- spatial tables need it; a server without it leaves them unavailable and says so.

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'postgis') THEN
        CREATE EXTENSION IF NOT EXISTS postgis;
    ELSE
        RAISE NOTICE 'PostGIS is not available on this server; spatial features are disabled';
    END IF;
END $$;
