// vorn_RT_Record: being built.
