-- A history database as an earlier version left it: buddies without alias
-- and category, delivery receipts without read_at, the single identity in
-- local_profile, pinned peers and messages.
CREATE TABLE secure_messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  wire_id TEXT NOT NULL UNIQUE,
  account_user_id INTEGER NOT NULL,
  conversation_type TEXT NOT NULL CHECK(conversation_type IN ('dm','group')),
  target_id INTEGER NOT NULL,
  sender_user_id INTEGER NOT NULL,
  sender_username TEXT NOT NULL,
  body_nonce BLOB NOT NULL,
  body_cipher BLOB NOT NULL,
  created_at TEXT NOT NULL,
  is_self INTEGER NOT NULL DEFAULT 0,
  read_at TEXT
);
CREATE TABLE secure_peers (
  account_user_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  username TEXT NOT NULL,
  public_key TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  first_seen_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, peer_user_id)
);
CREATE TABLE secure_delivery_receipts (
  account_user_id INTEGER NOT NULL,
  wire_id TEXT NOT NULL,
  recipient_user_id INTEGER NOT NULL,
  delivered_at TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT,
  failed INTEGER NOT NULL DEFAULT 0,
  last_handoff_ok INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  PRIMARY KEY(account_user_id, wire_id, recipient_user_id)
);
CREATE TABLE local_profile (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  user_id INTEGER NOT NULL UNIQUE,
  username TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'online',
  away_message TEXT NOT NULL DEFAULT '',
  settings_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE local_identities (
  user_id INTEGER PRIMARY KEY,
  username TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'online',
  away_message TEXT NOT NULL DEFAULT '',
  settings_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX idx_local_identities_username ON local_identities(username COLLATE NOCASE);
CREATE TABLE local_contacts (
  account_user_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  username TEXT NOT NULL,
  public_key TEXT NOT NULL,
  blocked INTEGER NOT NULL DEFAULT 0,
  muted INTEGER NOT NULL DEFAULT 0,
  added_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, peer_user_id)
);
CREATE TABLE local_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

INSERT INTO local_profile VALUES(1, 100, 'Olga', 'away', 'back soon', '{"theme":"dark"}',
                                 '2025-01-02T03:04:05Z', '2025-02-03T04:05:06Z');
-- Pinned peers of identity 100: A (201) with direct messages, B (202) seen in
-- a group only, C (203) already a buddy.
INSERT INTO secure_peers VALUES(100, 201, 'Anna', 'key-A', 0, '2025-01-05T00:00:00Z', '2025-01-05T00:00:00Z');
INSERT INTO secure_peers VALUES(100, 202, 'Boris', 'key-B', 0, '2025-01-05T00:00:00Z', '2025-01-05T00:00:00Z');
INSERT INTO secure_peers VALUES(100, 203, 'Clara', 'key-C', 1, '2025-01-05T00:00:00Z', '2025-01-05T00:00:00Z');
INSERT INTO secure_messages(wire_id, account_user_id, conversation_type, target_id, sender_user_id,
                            sender_username, body_nonce, body_cipher, created_at, is_self)
  VALUES('w-1', 100, 'dm', 201, 201, 'Anna', x'00', x'01', '2025-01-06T00:00:00Z', 0),
        ('w-2', 100, 'group', 9000, 202, 'Boris', x'00', x'01', '2025-01-06T00:00:01Z', 0),
        ('w-3', 100, 'dm', 203, 100, 'Olga', x'00', x'01', '2025-01-06T00:00:02Z', 1);
INSERT INTO local_contacts VALUES(100, 203, 'Clara', 'key-C', 0, 0, '2025-01-04T00:00:00Z', '2025-01-04T00:00:00Z');
INSERT INTO secure_delivery_receipts(account_user_id, wire_id, recipient_user_id, delivered_at)
  VALUES(100, 'w-3', 203, '2025-01-06T00:00:03Z');
