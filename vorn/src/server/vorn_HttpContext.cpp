// vorn_HttpContext: being built.
