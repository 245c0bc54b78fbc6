// vorn_RT_ConnectionProtocol: being built.
