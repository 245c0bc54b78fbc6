// RtPeerWire: loopback record-protocol peer (being built)
