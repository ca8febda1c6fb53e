// Processing loop that runs queued tasks and submits their results.
