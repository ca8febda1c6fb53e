// Notifications tab: message list and read state.
