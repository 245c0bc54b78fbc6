// vorn_RT_ConsumerDispatch: the record consumer's dispatch.
// (being built)
