// Referral tab: invite link, referred users and rewards.
