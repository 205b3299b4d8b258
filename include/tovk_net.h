/* Network configuration of the boards' Ethernet interfaces: set, read and
 * save the IP configuration of a network unit, and query its interface
 * statistics. Every exchange is one TELE_CTRL request to channel 1 of the
 * line's module, answered by one event. C99 and C++. */
#ifndef TOVK_NET_H
#define TOVK_NET_H

#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An IPv4 socket address in the system's layout (family, port, address in
 * network order, padding); only family and address bytes are used. */
typedef struct TOVK_PACKED tovk_sockaddr_in {
    uint16_t sin_family;
    uint16_t sin_port;
    uint8_t sin_addr[4];
    uint8_t sin_zero[8];
} tovk_sockaddr_in;
VARNEL_CHECK_SIZE(tovk_sockaddr_in, 16);

#define TOVK_AF_INET 2

/* Argument block of set, get and save. */
typedef struct TOVK_PACKED args_network_config {
    RES res;
    uint8_t unused_8[12];
    uint32_t unit;               /* counted from 1; turned into the board's 0-based unit in place */
    uint32_t ARPflush;           /* set: nonzero flushes the board's ARP cache */
    uint8_t unused_28[32];
    uint32_t set_localAddr;
    tovk_sockaddr_in localAddr;  /* family must be 2 */
    uint8_t unused_80[4];
    uint32_t set_localNetmask;
    tovk_sockaddr_in localNetmask;
    uint8_t unused_104[4];
    uint32_t set_gateway1;
    tovk_sockaddr_in gateway1;
    uint8_t unused_128[16];
    uint32_t set_speed, speed;             /* 0, 1 or 2 */
    uint32_t set_duplex, duplex;           /* 1 or 2 */
    uint32_t set_flowControl, flowControl; /* 0 to 3 */
    uint32_t set_ARPTimeout, ARPTimeout;   /* ms */
    uint8_t MAC[6];                        /* get: the interface's MAC address */
} args_network_config;
VARNEL_CHECK_SIZE(args_network_config, 182);
VARNEL_CHECK_OFFSET(args_network_config, unit, 20);
VARNEL_CHECK_OFFSET(args_network_config, localAddr, 64);
VARNEL_CHECK_OFFSET(args_network_config, localNetmask, 88);
VARNEL_CHECK_OFFSET(args_network_config, gateway1, 112);
VARNEL_CHECK_OFFSET(args_network_config, set_speed, 144);
VARNEL_CHECK_OFFSET(args_network_config, MAC, 176);

#define TOVK_NET_ARP_ENTRIES 60

typedef struct TOVK_PACKED tovk_net_arp_entry {
    uint8_t phys_addr[6];
    uint8_t net_addr[4];
} tovk_net_arp_entry;

/* Argument block of the statistics query; every counter is unsigned 32-bit. */
typedef struct TOVK_PACKED args_network_query {
    RES res;
    uint32_t unit;               /* counted from 1; turned into the 0-based unit in place */
    uint32_t report_mask;        /* groups asked for: 0x01, 0x10, 0x20, 0x40 */
    uint8_t unused_16[96];
    uint8_t ifPhysAddress[6];
    uint32_t ifHighSpeed;
    uint32_t ifHCInOctets;
    uint8_t unused_126[8];
    uint32_t ifHCInErrors;
    uint32_t ifInUnknownProtos;
    uint32_t ifHCOutOctets;
    uint32_t ifInUcastPkts;
    uint32_t ifInMulticastPkts;
    uint32_t ifInBroadcastPkts;
    uint32_t ifOutUcastPkts;
    uint32_t ifOutMulticastPkts;
    uint32_t ifOutBroadcastPkts;
    uint32_t dot3ExcessiveCollisions;
    uint32_t dot3LateCollisions;
    uint32_t dot3InternalMacTransmitErrors;
    uint32_t dot3CarrierSenseErrors;
    uint32_t dot3DeferredTransmissions;
    uint32_t dot3SingleCollisionFrames;
    uint32_t dot3FCSErrors;
    uint32_t dot3AlignmentErrors;
    uint32_t dot3InternalMacReceiveErrors;
    uint32_t dot3xTxGoodFrames;
    uint32_t dot3xTxFlowControls;
    uint32_t dot3xRxGoodFrames;
    uint32_t dot3xRxResourceErrors;
    uint32_t dot3xRxShortFrameErrors;
    uint32_t dot3xRxFlowControls;
    uint8_t unused_230[426];
    tovk_net_arp_entry arp[TOVK_NET_ARP_ENTRIES];
    uint32_t udpInDatagrams;
    uint32_t udpNoPorts;
    uint32_t udpInErrors;
    uint32_t udpOutDatagrams;
} args_network_query;
VARNEL_CHECK_SIZE(args_network_query, 1272);
VARNEL_CHECK_OFFSET(args_network_query, ifPhysAddress, 112);
VARNEL_CHECK_OFFSET(args_network_query, ifHCInErrors, 134);
VARNEL_CHECK_OFFSET(args_network_query, dot3ExcessiveCollisions, 170);
VARNEL_CHECK_OFFSET(args_network_query, arp, 656);
VARNEL_CHECK_OFFSET(args_network_query, udpInDatagrams, 1256);

PYRN_API extern const tovk_compat_entry args_network_config_compat_info[];
PYRN_API extern const tovk_compat_entry args_network_query_compat_info[];

/* 0 success, the board's nonzero result code, -1 failure (RES says why). */
PYRN_API int TovkNetworkConfigSet(LINE_STRUCT *line, args_network_config *args);
PYRN_API int TovkIntNetworkConfigSet(LINE_STRUCT *line, args_network_config *args);
/* 1 at least one parameter received, 0 none, -1 failure. */
PYRN_API int TovkNetworkConfigGet(LINE_STRUCT *line, args_network_config *args);
PYRN_API int TovkIntNetworkConfigGet(LINE_STRUCT *line, args_network_config *args);
/* 0 success, the board's nonzero result code, -1 failure. */
PYRN_API int TovkNetworkConfigSave(LINE_STRUCT *line, args_network_config *args);
PYRN_API int TovkIntNetworkConfigSave(LINE_STRUCT *line, args_network_config *args);
/* 0 success, -1 failure. */
PYRN_API int TovkNetworkQuery(LINE_STRUCT *line, args_network_query *args);
PYRN_API int TovkIntNetworkQuery(LINE_STRUCT *line, args_network_query *args);

#ifdef __cplusplus
}
#endif

#endif
