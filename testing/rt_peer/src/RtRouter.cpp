// RtRouter: loopback record-protocol peer (being built)
