// vorn_RT_Request: being built.
