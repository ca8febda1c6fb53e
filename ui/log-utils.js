// Activity log filtering, search and level counts of the logs tab.
