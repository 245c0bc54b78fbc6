// vorn_RT_PublisherRequests: the first-generation publisher's requests, cancels, replies and updates.
// (being built)
