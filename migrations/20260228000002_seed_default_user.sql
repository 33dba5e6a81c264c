-- The local default user of the single-user desktop.
INSERT INTO users (user_id, display_name)
VALUES ('a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1', 'Default Dev User')
ON CONFLICT (user_id) DO NOTHING;
