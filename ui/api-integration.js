// Service client with its endpoint table, and the automation service that works a restored session.
