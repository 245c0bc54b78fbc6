// vorn_ConsumerConnectionLogin: the consumer connection's server list, connection cycles and login (token service or Diffie-Hellman).
// (being built)
