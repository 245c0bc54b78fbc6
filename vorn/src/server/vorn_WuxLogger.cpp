// vorn_WuxLogger: being built.
