// vorn_HttpService: being built.
