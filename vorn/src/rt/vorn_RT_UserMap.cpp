// vorn_RT_UserMap: being built.
