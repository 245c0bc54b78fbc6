// vorn_RT_Consumer: the record consumer facade.
// (being built)
