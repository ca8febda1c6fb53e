// Updates tab: version check and release notes.
