// vorn_RT_Control: being built.
