// Status island in the top bar: running time, task counts and service latency.
