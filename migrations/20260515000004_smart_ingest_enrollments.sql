-- Folders whose PDFs and images are converted automatically.
CREATE TABLE IF NOT EXISTS smart_ingest_enrollments (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    source_dir TEXT NOT NULL,
    output_dir TEXT NOT NULL UNIQUE,
    enabled BOOLEAN NOT NULL DEFAULT true,
    last_scan_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS smart_ingest_enrollments_enabled_idx ON smart_ingest_enrollments (enabled)
    WHERE enabled = true;
