// vorn_RT_ConsumerSubscriptions: the record consumer's subscriptions: requests, cancels, tags.
// (being built)
