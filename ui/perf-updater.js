// Figure cards and system information block of the performance tab.
