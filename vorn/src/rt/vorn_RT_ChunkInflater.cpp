// vorn_RT_ChunkInflater: being built.
