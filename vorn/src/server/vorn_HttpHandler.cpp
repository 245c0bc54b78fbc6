// vorn_HttpHandler: being built.
