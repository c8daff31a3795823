-- The id the app gives each message, so that a batch sent again (the app gave up waiting while
-- the server was still storing it, and sent its kept copy later) is stored once. NULL for
-- messages sent without one; NULLs never collide in a unique index.
ALTER TABLE messages ADD COLUMN client_id TEXT;
CREATE UNIQUE INDEX messages_client_id ON messages (session_id, client_id);
