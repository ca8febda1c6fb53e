// Task queue and its record of waiting, running, completed and failed tasks.
