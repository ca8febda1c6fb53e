// Security sandbox for task workloads, with the audit trail and IP allow-list.
