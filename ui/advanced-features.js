// Runtime services: result cache, worker pool, checkpoints and the health check.
