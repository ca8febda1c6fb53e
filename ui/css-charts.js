// CPU and memory trend bars and circular gauges of the performance tab.
