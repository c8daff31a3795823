-- The first schema. One text for SQLite and PostgreSQL: times are BIGINT Unix milliseconds, ids
-- text UUIDs, booleans INTEGER 0/1.

-- Accounts; e-mail addresses are kept lower-case. free_claim_until holds the latest end of a
-- claimed free session until that session ends (then last_free_session_end takes over): the
-- cooldown is measured from whichever is set.
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  full_name TEXT,
  password_hash TEXT,
  credits BIGINT NOT NULL DEFAULT 0 CHECK (credits >= 0),
  last_free_session_end BIGINT,
  free_claim_until BIGINT,
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);

-- Every change of a balance. A session's block is charged at most once (session_id, block).
CREATE TABLE credit_ledger (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  delta BIGINT NOT NULL,
  balance_after BIGINT NOT NULL,
  reason TEXT NOT NULL,
  session_id TEXT,
  block BIGINT,
  created_at BIGINT NOT NULL,
  UNIQUE (session_id, block)
);
CREATE INDEX credit_ledger_user ON credit_ledger (user_id, created_at);

-- Sign-in refresh tokens, by the SHA-256 of the token. A rotation marks the old one used and
-- adds its successor to the same family.
CREATE TABLE refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  family_id TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  used_at BIGINT,
  revoked_at BIGINT
);
CREATE INDEX refresh_tokens_family ON refresh_tokens (family_id);
CREATE INDEX refresh_tokens_user ON refresh_tokens (user_id);

CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  mode TEXT NOT NULL CHECK (mode IN ('free', 'full')),
  company TEXT NOT NULL,
  job_description TEXT NOT NULL,
  resume_content TEXT NOT NULL,
  extra_instructions TEXT NOT NULL,
  language TEXT NOT NULL,
  client_instance_id TEXT NOT NULL,
  app_version TEXT NOT NULL,
  started_at BIGINT NOT NULL,
  paid_until BIGINT NOT NULL,
  hard_end_at BIGINT NOT NULL,
  ended_at BIGINT,
  end_reason TEXT,
  heartbeats BIGINT NOT NULL DEFAULT 0,
  key_refreshes BIGINT NOT NULL DEFAULT 0,
  message_count BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX sessions_user ON sessions (user_id, started_at);

-- Recent recognition-key refreshes of a session, for their rate limit.
CREATE TABLE session_key_refreshes (
  session_id TEXT NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
  at BIGINT NOT NULL
);
CREATE INDEX session_key_refreshes_session ON session_key_refreshes (session_id, at);

-- A session's transcript in the order it arrived.
CREATE TABLE messages (
  session_id TEXT NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
  seq BIGINT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('interviewer', 'ai_response')),
  content TEXT NOT NULL,
  question_detected INTEGER NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (session_id, seq)
);

-- Résumé texts kept per account; client_id is the id the app gave the copy.
CREATE TABLE resumes (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  client_id TEXT,
  file_name TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX resumes_user ON resumes (user_id, created_at);
