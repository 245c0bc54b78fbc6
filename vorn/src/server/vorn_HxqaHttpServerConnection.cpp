// vorn_HxqaHttpServerConnection: being built.
