// The bus between nodes over TCP (platform configuration bus_transport =
// tcp): what the bus adds to the authenticated channel of syslib/seclink
// (the key, the handshake and the sealing are the channel's). The bus's use
// of it (listeners, connecting, accepting) is in rpm_tcp.cpp. Format in
// README.md. Not for use outside syslib/rpm (and its tests).
#pragma once

#include <cstddef>

#include "syslib/rpm/rpm_frame.h"
#include "syslib/seclink/seclink.h"

// A frame's head on the wire: the sealed 120-byte head and its tag.
constexpr size_t RPM_TCP_HEAD_WIRE_SIZE = RPM_FRAME_HEAD_SIZE + SECLINK_TAG_SIZE;

// True when ip is one of node's addresses in the cluster information
// (getClusterNodeIpInfoByNid).
bool rpmTcpClusterOwns(void *ctx, uint16_t node, const char *ip);
