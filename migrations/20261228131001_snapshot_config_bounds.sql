-- The two numbers of the snapshot settings stay within what an interval of the scheduler can
-- hold: rows stored before (or brought by an older archive) are brought into range first.

UPDATE snapshot_config
   SET frequency_hours = LEAST(GREATEST(frequency_hours, 1), 87600),
       retention_days = LEAST(GREATEST(retention_days, 1), 36500)
 WHERE frequency_hours NOT BETWEEN 1 AND 87600 OR retention_days NOT BETWEEN 1 AND 36500;

ALTER TABLE snapshot_config
    ADD CONSTRAINT snapshot_config_frequency_hours_range CHECK (frequency_hours BETWEEN 1 AND 87600),
    ADD CONSTRAINT snapshot_config_retention_days_range CHECK (retention_days BETWEEN 1 AND 36500);
