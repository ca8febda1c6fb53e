// Task analytics, desktop notifications, assistant, shortcuts, search, templates and scheduling.
