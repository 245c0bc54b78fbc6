// vorn_HttpUrlHandler: being built.
