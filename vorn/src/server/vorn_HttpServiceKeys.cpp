// vorn_HttpServiceKeys: being built.
