// Global task queue instance and the drawing of the tasks tab.
