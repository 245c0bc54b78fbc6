// vorn_HttpServiceHandlers: being built.
