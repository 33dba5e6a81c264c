-- Pages taken from a PDF's text layer without the vision model.
ALTER TABLE extracted_documents ADD COLUMN IF NOT EXISTS pages_via_fast_path INTEGER NOT NULL DEFAULT 0;
