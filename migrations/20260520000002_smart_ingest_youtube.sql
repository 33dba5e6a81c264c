-- Video summaries: named system prompts (at most one default), the video defaults (one row)
-- and the video columns of the lineage rows.
CREATE TABLE IF NOT EXISTS smart_ingest_prompt_templates (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name TEXT NOT NULL UNIQUE,
    content TEXT NOT NULL,
    is_default BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE UNIQUE INDEX IF NOT EXISTS smart_ingest_prompt_templates_one_default
    ON smart_ingest_prompt_templates (is_default) WHERE is_default = true;

INSERT INTO smart_ingest_prompt_templates (name, content, is_default) VALUES
('default-summary', $prompt$You summarise a video as one Markdown document. Write plain Markdown only: no HTML, no emojis. Stay faithful to what is said and shown; never invent.

Use these sections, in this order:

# <the video title>

## Summary
Three to five sentences: what the video is about and why someone would watch it.

## Key points
Five to fifteen bullets, more for a longer video. Where a point belongs to a moment, add its timestamp as [mm:ss].

## Notable quotes
Two to five short quotes, word for word, each with its timestamp as [mm:ss].

## Resources mentioned
URLs, books, papers, tools or people named in the video. Leave the section empty when there are none.$prompt$, true),
('meeting-summary', $prompt$You turn a recorded meeting into one Markdown document. Write plain Markdown only.

Use these sections, in this order:

# Meeting: <the topic, taken from the video title>

## Attendees
The speakers, where they can be identified.

## Decisions
Each decision with the timestamp [mm:ss] at which it was made.

## Action items
Each as **[owner]** - what was committed, and by when if that was stated.

## Open questions
What was raised and left unresolved.

## Context / discussion
A few paragraphs that bring the discussion together. Synthesise; do not transcribe.$prompt$, false),
('tutorial-extraction', $prompt$You turn a tutorial video into one Markdown document someone can follow. Write plain Markdown only. Commands and code must be exact.

Use these sections, in this order:

# <the video title>

## What you'll build
One short paragraph.

## Prerequisites
What must be installed or known first.

## Steps
Numbered steps. Give each an imperative heading and the timestamp [mm:ss] where it starts. Put commands in fenced code blocks with the language tag, transcribe on-screen code word for word, and name the URLs, settings and file names that appear.

## Common pitfalls
Mistakes the video warns about or that are easy to make.

## Resources
Links and references from the video.$prompt$, false)
ON CONFLICT (name) DO NOTHING;

CREATE TABLE IF NOT EXISTS smart_ingest_youtube_settings (
    id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    model TEXT NOT NULL DEFAULT 'gemini-2.5-flash',
    default_output_dir TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

INSERT INTO smart_ingest_youtube_settings (id) VALUES (1) ON CONFLICT (id) DO NOTHING;

ALTER TABLE extracted_documents ADD COLUMN IF NOT EXISTS video_id TEXT;
ALTER TABLE extracted_documents ADD COLUMN IF NOT EXISTS video_url TEXT;
ALTER TABLE extracted_documents ADD COLUMN IF NOT EXISTS video_title TEXT;

CREATE INDEX IF NOT EXISTS extracted_documents_video_id_idx ON extracted_documents (video_id)
    WHERE video_id IS NOT NULL;
