// Handlers of the advanced settings cards: audit view, cache stats, backups and power saving.
