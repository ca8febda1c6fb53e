// Task history view: loading, filtering and exporting finished tasks.
