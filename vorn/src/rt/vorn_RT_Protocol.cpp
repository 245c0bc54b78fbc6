// vorn_RT_Protocol: being built.
