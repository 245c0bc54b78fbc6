// vorn_RT_Message: being built.
