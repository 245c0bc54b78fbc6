# The benchmarks' quote for Cap'n Proto; the date and time are a group, laid
# out inline in the quote's own data section.
@0xd5619730fe76ad8d;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qvbench::cp");

struct Quote {
  bidSize @0 :Int32;
  askSize @1 :Int32;
  lastSize @2 :Int32;
  volume @3 :Int32;
  trades @4 :Int32;
  bidExch @5 :Int32;
  askExch @6 :Int32;
  seq @7 :Int32;
  status @8 :Int32;
  cond @9 :Int32;
  bid @10 :Float64;
  ask @11 :Float64;
  last @12 :Float64;
  open @13 :Float64;
  high @14 :Float64;
  low @15 :Float64;
  close @16 :Float64;
  vwap @17 :Float64;
  symbol @18 :Text;
  time :group {
    date @19 :Int32;
    time @20 :Int32;
    gmtOffset @21 :Int16;
  }
}
