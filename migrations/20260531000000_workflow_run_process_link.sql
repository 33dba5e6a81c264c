-- A run's process: the process manager's row that holds the run's gate slot.
ALTER TABLE unified_workflow_runs
    ADD CONSTRAINT unified_workflow_runs_process_id_fkey
    FOREIGN KEY (process_id) REFERENCES processes (process_id) ON DELETE SET NULL;
