// vorn_RT_FidCache: being built.
