// vorn_ConsumerConnectionIO: the consumer connection's frames and chunks: writing requests, reading and inflating, line control messages.
// (being built)
