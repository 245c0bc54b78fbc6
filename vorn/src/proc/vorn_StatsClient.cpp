// vorn_StatsClient: being built.
