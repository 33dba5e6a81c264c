-- Distilled knowledge per game that survives across runs (and new versions of a
-- game: the key is the game's name without its version suffix). agent_version lets
-- a newer agent ignore what an older one learned.
CREATE TABLE IF NOT EXISTS arc_game_memory (
    user_id UUID NOT NULL,
    game_key TEXT NOT NULL,
    agent_version INTEGER NOT NULL DEFAULT 1,
    knowledge JSONB NOT NULL DEFAULT '{}',
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, game_key)
);
