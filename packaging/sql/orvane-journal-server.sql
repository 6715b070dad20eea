-- Orvane Firmware Updater: the plant's central record of every unit attempted.
-- Schema 1. An administrator applies it once, as the database's owner:
--   psql -v ON_ERROR_STOP=1 -d orvane -f orvane-journal-server.sql
-- Applying it again changes nothing. Stations log in as roles that are
-- members of orvane_station, which may only add rows and read them:
--   CREATE ROLE line1 LOGIN PASSWORD '...' IN ROLE orvane_station;
--
-- Each station's own SQLite journal stays the first place a row is written;
-- stations forward their rows here in batches (INSERT ... ON CONFLICT
-- (attempt_id) DO NOTHING), so a batch sent twice leaves one copy.

BEGIN;

-- What a station reads before it writes: this record's schema, the oldest
-- updater's writer version that may still write it (a later schema that old
-- updaters must not write raises min_writer), and the database's own
-- identifier, by which a station remembers which rows this server has.
CREATE TABLE IF NOT EXISTS orvane_meta (
    key   text PRIMARY KEY,
    value text NOT NULL
);
INSERT INTO orvane_meta (key, value) VALUES
    ('schema', '1'),
    ('min_writer', '1'),
    ('database_id', gen_random_uuid()::text)
ON CONFLICT (key) DO NOTHING;

-- One attempt on a unit, with the journal's columns as the stations write
-- them (times as ISO 8601 UTC text), and the server's own receipt time.
CREATE TABLE IF NOT EXISTS attempts (
    attempt_id      text PRIMARY KEY,
    host            text,
    start_utc       text,
    end_utc         text,
    port            text,
    adapter_serial  text,
    unit_label      text,
    package_version text,
    cpu1_model text, cpu1_before text, cpu1_after text, cpu1_decision text,
    cpu2_model text, cpu2_before text, cpu2_after text, cpu2_decision text,
    hmi_model  text, hmi_before  text, hmi_after  text, hmi_decision  text,
    outcome         text,
    exit_code       integer,
    failing_line    text,
    log             text,
    received_at     timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS attempts_start_utc ON attempts (start_utc);
CREATE INDEX IF NOT EXISTS attempts_host ON attempts (host, start_utc);
CREATE INDEX IF NOT EXISTS attempts_unit_label ON attempts (unit_label);

-- Labels (barcodes) given to an attempt after its row was written; the
-- latest one given is the unit's label. Sent again, a label stays one row.
CREATE TABLE IF NOT EXISTS labels (
    id          bigserial PRIMARY KEY,
    attempt_id  text NOT NULL,
    label       text NOT NULL,
    given_utc   text,
    received_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE NULLS NOT DISTINCT (attempt_id, label, given_utc)
);
CREATE INDEX IF NOT EXISTS labels_label ON labels (label);

-- The stations' role: add and read, never change or remove, so that a
-- station's password cannot rewrite the record.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'orvane_station') THEN
        CREATE ROLE orvane_station NOLOGIN;
    END IF;
END
$$;
REVOKE ALL ON orvane_meta, attempts, labels FROM PUBLIC;
REVOKE ALL ON orvane_meta, attempts, labels FROM orvane_station;
GRANT SELECT ON orvane_meta TO orvane_station;
GRANT SELECT, INSERT ON attempts, labels TO orvane_station;
GRANT USAGE ON SEQUENCE labels_id_seq TO orvane_station;

COMMIT;
