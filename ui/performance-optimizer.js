// Responsiveness helpers (debounce, throttle, virtual scrolling) and press feedback.
