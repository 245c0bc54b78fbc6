// vorn_LogEvent: being built.
