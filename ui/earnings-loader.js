// Loading and drawing of the earnings tab.
