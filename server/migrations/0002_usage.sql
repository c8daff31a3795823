-- Usage accounting and the recognition keys handed to sessions.

-- Every recognition key a session was given: the development service's signed keys
-- (api_key_id NULL) and Deepgram's (its key id, deleted at the session's end unless it expired
-- first). The keys' expiries bound the time a session could have been recognising speech.
CREATE TABLE recognition_keys (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
  api_key_id TEXT UNIQUE,
  issued_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  deleted_at BIGINT
);
CREATE INDEX recognition_keys_session ON recognition_keys (session_id, expires_at);

-- What each answer request cost at the model. session_id is NULL for a request made with the
-- account's access token rather than a session's token.
CREATE TABLE model_usage (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  session_id TEXT REFERENCES sessions (id) ON DELETE CASCADE,
  route TEXT NOT NULL,
  input_tokens BIGINT NOT NULL CHECK (input_tokens >= 0),
  output_tokens BIGINT NOT NULL CHECK (output_tokens >= 0),
  created_at BIGINT NOT NULL
);
CREATE INDEX model_usage_user ON model_usage (user_id, created_at);
CREATE INDEX model_usage_session ON model_usage (session_id);

-- An account's budget of model tokens (input and output together), set by the administrator;
-- an account without a row has none.
CREATE TABLE token_budgets (
  user_id TEXT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
  tokens BIGINT NOT NULL CHECK (tokens >= 0),
  set_at BIGINT NOT NULL
);
