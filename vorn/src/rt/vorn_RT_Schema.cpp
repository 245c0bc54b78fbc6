// vorn_RT_Schema: being built.
