// Load sampling, canvas charts and threshold warnings of the performance tab.
