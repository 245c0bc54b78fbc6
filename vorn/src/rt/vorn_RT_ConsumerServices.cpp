// vorn_RT_ConsumerServices: the record consumer's services and recovery.
// (being built)
