// vorn_RT_Properties: being built.
