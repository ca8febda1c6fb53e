// Wallet tab: balance, address and transactions.
