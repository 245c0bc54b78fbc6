// vorn_RT_ProductMap: being built.
