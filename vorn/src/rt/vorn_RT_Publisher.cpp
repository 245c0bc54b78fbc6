// vorn_RT_Publisher: the first-generation publisher: router connection, service announcement and output.
// (being built)
