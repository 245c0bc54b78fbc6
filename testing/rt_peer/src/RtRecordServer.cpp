// RtRecordServer: loopback record-protocol peer (being built)
