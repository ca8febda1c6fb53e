// Diagnostics tab: system checks and report export.
