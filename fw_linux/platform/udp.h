// The board's UDP layer: 256 handles over the system's datagram sockets
// (IPv4 and IPv6), one receive task "UDP" that polls every open socket each
// 5 ms and hands each datagram to its handle's callback, network buffers of
// one datagram each, byte-order helpers and the network-interface controls
// of a hardware board, most of which do nothing here.
#ifndef UDP_H
#define UDP_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

// A socket address as the board passes it around: the system's layout
// (family, port, IPv4 address at byte 4; IPv6 address at byte 8 and scope
// at byte 24). Records that callers pass in hold the port and the IPv4
// address in host order and the IPv6 address in network order; the source
// address given to a callback is the system's, all in network order.
struct IPSockAddr {
    uint16_t family; // 2 IPv4, 10 IPv6
    uint16_t port;
    uint32_t ipv4;   // IPv4; the flow label of an IPv6 record
    uint8_t ipv6[16];
    uint32_t scope;
    uint8_t unused[100];
};
static_assert(sizeof(IPSockAddr) == 128, "IPSockAddr is 128 bytes");
static_assert(offsetof(IPSockAddr, ipv6) == 8 && offsetof(IPSockAddr, scope) == 24, "the system's layout");

#define NET_MAGIC 0xbeeff00du
#define NET_DATA_SIZE 1500
struct NetBuffer {
    uint32_t magic;
    uint8_t data[NET_DATA_SIZE];
    uint32_t size;          // always 1500
    uint32_t headerOffset;  // where the payload starts within data
    uint32_t payloadLength;
};
static_assert(sizeof(NetBuffer) == 1516, "a network buffer is 1516 bytes");

struct UdpHandle;
// The receive callback: the source address as received, the datagram's
// buffer (the callback's to free) and the handle's user data.
typedef void (*UdpRecvFn)(IPSockAddr *source, NetBuffer *buffer, void *user);

#define UDP_MAX_HANDLES 256
struct UdpHandle {
    int32_t state; // 0 free, 1 open, -1 closing (the receive task frees it)
    uint32_t index;
    int32_t socket;
    NetBuffer *pending;
    IPSockAddr source;
    IPSockAddr remote; // network order, the destination of UDP_Send
    uint32_t sourceLength;
    void *user;
    UdpRecvFn callback;
};

int UDP_Init(void);
int UDP_Open(UdpHandle **handle, IPSockAddr *local, UdpRecvFn callback, void *user);
int UDP_Close(UdpHandle **handle);
// The same without waiting for a callback of the handle running on the
// receive task, for an owner that closes under a lock its callback takes
// (waiting would deadlock): the owner outlives the handle, and its callback
// drops, under that lock, a datagram that reaches it after the close.
int UDP_CloseNoWait(UdpHandle **handle);
int UDP_Bind(UdpHandle *handle, const IPSockAddr *remote);
int UDP_getRemoteFamily(UdpHandle *handle);
int UDP_Alloc(UdpHandle *handle, NetBuffer **buffer, int size);
int UDP_Free(UdpHandle *handle, NetBuffer *buffer);
int UDP_Send(UdpHandle *handle, NetBuffer **buffer);

int NET_Alloc(NetBuffer **buffer, int size);
int NET_Free(NetBuffer *buffer);
int NET_Validate(const NetBuffer *buffer);
int NET_GetPayloadAddrAndSize(NetBuffer *buffer, uint8_t **address, uint32_t *length);
int NET_GetPacketAddrAndSize(NetBuffer *buffer, uint8_t **address, uint32_t *length);
int NET_GetPayloadAddrAndMax(NetBuffer *buffer, uint8_t **address, uint32_t *room);
int NET_SetPayloadLength(NetBuffer *buffer, uint32_t length);
int NET_SetHeaderOffset(NetBuffer *buffer, uint32_t headerSize);

uint16_t IPS_N2HShort(uint16_t v);
uint16_t IPS_H2NShort(uint16_t v);
uint32_t IPS_N2HLong(uint32_t v);
uint32_t IPS_H2NLong(uint32_t v);

// Network-interface controls. The records of the codes that take one:
struct IpsAddrArg { uint32_t unit, address; };                       // 5
struct IpsCallbackArg { void *user; UdpHandle *handle; UdpRecvFn callback; }; // 26
struct IpsTosArg { UdpHandle *handle; uint32_t unused; uint8_t tos; };        // 28
int IPS_Ioctl(int code, void *argument);

// The Ethernet link report to the admin facility (board event kind 6).
void enet_link_status(int unit, int up, int flags);

// For tests: the socket of a handle and the number of open handles.
int UDP_SocketOf(const UdpHandle *handle);
int UDP_OpenCount(void);
// Datagrams the receive task dropped (over 1500 bytes, or a handle without
// callback).
uint32_t UDP_DroppedCount(void);

} // extern "C"

#endif
