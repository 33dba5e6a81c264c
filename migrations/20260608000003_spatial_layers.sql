-- Imported spatial layers and their features. They need the spatial extension: the tables are
-- made by dynamic SQL only when it is installed, so this file also runs on a server without it.
-- The process kinds already admit 'spatial_indexing' (the processes table), so the kind check is
-- left as it is: restating it here could narrow a list that a later version widened.

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'postgis') THEN
        EXECUTE $sql$
            CREATE TABLE IF NOT EXISTS spatial_layers (
                layer_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
                user_id UUID NOT NULL,
                name TEXT NOT NULL,
                kind TEXT NOT NULL CHECK (kind IN ('raster', 'vector')),
                source_path TEXT NOT NULL,
                source_sha256 TEXT,
                srid INTEGER NOT NULL,
                status TEXT NOT NULL DEFAULT 'pending'
                    CHECK (status IN ('pending', 'importing', 'ready', 'failed', 'source_missing')),
                error TEXT,
                feature_count BIGINT,
                bbox_wgs84 geometry(Polygon, 4326),
                created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
                updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
                UNIQUE (user_id, source_path)
            )
        $sql$;
        EXECUTE 'CREATE INDEX IF NOT EXISTS spatial_layers_user ON spatial_layers (user_id)';
        EXECUTE $sql$
            CREATE TABLE IF NOT EXISTS spatial_layer_features (
                feature_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
                layer_id UUID NOT NULL REFERENCES spatial_layers (layer_id) ON DELETE CASCADE,
                geometry geometry(Geometry, 4326) NOT NULL,
                properties JSONB NOT NULL DEFAULT '{}'
            )
        $sql$;
        EXECUTE 'CREATE INDEX IF NOT EXISTS spatial_layer_features_layer_gist '
                'ON spatial_layer_features USING GIST (geometry)';
        EXECUTE 'CREATE INDEX IF NOT EXISTS spatial_layer_features_layer_id ON spatial_layer_features (layer_id)';
    ELSE
        RAISE NOTICE 'PostGIS is not installed; spatial layer tables are not created';
    END IF;
END $$;
