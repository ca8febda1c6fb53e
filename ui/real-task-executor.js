// Task executor that runs the real workloads of pulled tasks and submits measured results.
