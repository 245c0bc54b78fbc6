// vorn_RT_FieldMap: being built.
