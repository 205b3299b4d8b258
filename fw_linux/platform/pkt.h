// The board's post office and its packet format: packet slots in two fixed
// pools, a packet queue per board address (facility queues registered by
// the facilities, host queues made for every host address the board sends
// to), routing, per-channel credits, the host round robin, and the builder
// (PB_) and reader (PP_) that work in place in a slot, with the table
// dispatch every facility shares.
#ifndef PKT_H
#define PKT_H

#include <stddef.h>
#include <stdint.h>

#include "oss.h"

extern "C" {

enum {
    VB_MALFORMED = -101, // malformed packet, command or tag
    VB_MORE = -102,      // more to parse
    VB_NOTNOW = -103,    // the facility cannot take the command now
    VB_PAUSE = -104,     // command done; the channel takes no further command until it calls again
    VB_DROPREST = -105,  // the rest of the packet is dropped
    // Between a DATA handler and the dispatcher only: the handler kept the
    // packet (or freed it already), so the dispatcher lets go of it.
    VB_KEPT = -110,
};

// Whether a facility task calls PH_NextVarnelCmd again: it does until the
// queue is empty (0), only normal packets wait while it asked for
// high-priority ones (-102), a command waits (-103), a command paused the
// channel (-104) or the queue is no facility queue (-1).
static inline int PH_DispatchGoesOn(int r)
{
    return r != 0 && r != VB_MORE && r != VB_NOTNOW && r != VB_PAUSE && r != -1;
}

#define PKT_BUF_SIZE 1024
#define PKT_SLOT_SIZE 1120
#define PKT_HDR_LEN 11
#define PKT_MAX_LISTS 4
#define PH_MAX_ADDRS 1024
#define PH_MAX_CHANNELS 258
#define PH_MAX_FACILITY 30

// A board address: facility, channel, module, machine; as a word, byte 0 is
// the facility (little-endian).
struct PhAddr {
    uint8_t facility, channel, module, machine;
};
static inline uint32_t PH_AddrWord(PhAddr a)
{
    return uint32_t(a.facility) | uint32_t(a.channel) << 8 | uint32_t(a.module) << 16 | uint32_t(a.machine) << 24;
}
static inline PhAddr PH_WordAddr(uint32_t w)
{
    PhAddr a = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    return a;
}

// A slot: the control area, then the packet buffer. Every packet pointer
// points at the buffer; positions in the control area are 16-bit offsets
// into it.
struct PacketSlot {
    // build and parse state
    uint16_t cmdStart;  // current command's length field
    uint16_t pos;       // build: write position; parse: next command
    uint16_t end;       // parse: end of the packet
    uint16_t tagStart;  // parse: first tag of the current command
    uint16_t tagPos;    // parse: the tag being parsed
    uint16_t valPos;    // the current tag's value
    uint16_t lists[PKT_MAX_LISTS]; // open lists (build): their length fields
    uint16_t destChan;
    uint16_t pktLen;
    uint16_t cmdLen;    // bytes after the command's length field
    uint16_t valLen;    // value length, or a DATA command's bit count
    uint16_t stream;
    uint16_t spec;
    uint8_t flags;
    uint8_t verb;
    uint8_t nLists;
    uint8_t state;      // 0 pool, 1 allocated, 2 waiting, 3 taken
    // queue link and ownership
    PacketSlot *next;
    int16_t charged;    // channel whose credit paid, -1 anonymous
    int16_t fcHandle;   // facility queue whose flow-control value it holds, -1
    int16_t pool;       // -1 main, -2 second
    uint8_t prio;       // bit 0 high-priority side, 0x40 built here, 0x20 a failure report
    uint8_t pad[PKT_SLOT_SIZE - PKT_BUF_SIZE - 55];
    uint8_t buf[PKT_BUF_SIZE];
};
static_assert(sizeof(PacketSlot) == PKT_SLOT_SIZE, "a slot is 1120 bytes");
static_assert(offsetof(PacketSlot, buf) == 96, "the control area is 96 bytes");

static inline PacketSlot *PH_Slot(uint8_t *pkt)
{
    return reinterpret_cast<PacketSlot *>(pkt - offsetof(PacketSlot, buf));
}

// ---- tables --------------------------------------------------------------

typedef int (*CpiHandler)(void *record, uint8_t *pkt);
struct CPI_Entry {
    uint32_t verb;
    CpiHandler handler;
};
#define CPI_ROWS 11

typedef int (*TpiFn)(void *record, uint8_t *pkt);
// A tag-table row. The table's first use sorts it: the rows move up one and
// the first row becomes a header {id 0, type = row count}. A row with a
// field names its offset in the channel record and its width: class 0 copies
// at most width bytes, a text (unit 1) at most width - 1 and a NUL.
struct TPI_Entry {
    uint16_t id;
    uint16_t type;
    int32_t offset; // -1: none
    TpiFn pre;
    TpiFn post;
    uint32_t width;
};
#define TPI_END {0, 0, -1, nullptr, nullptr, 0}

// ---- packet handler --------------------------------------------------------

int PH_InitStart(void);
int PH_InitFinish(void);
void PH_DivideThePie(void);
// Test hook: byte sizes of the two pools used by the next PH_InitFinish (0:
// the memory pools' sizes; second 0 with main nonzero: no second pool when
// noSecond).
void PH_SetPoolSizes(uint32_t mainBytes, uint32_t secondBytes, int noSecond);
// Forgets every table (for tests that build the handler again).
void PH_Reset(void);

uint8_t *PH_GetPacket(int handle);
uint8_t *PH_AllocPacketAnon(int size);
uint8_t *PH_AllocPacketRequired(int channel, int flags, const PhAddr *dest, const PhAddr *reply);
uint8_t *PH_AllocFacilityPacket(int channel, int flags, const PhAddr *dest, const PhAddr *reply,
                                const PhAddr *report);
uint8_t *PH_AllocDataPacket(int channel, int flags, const PhAddr *dest, const PhAddr *reply);
uint8_t *PH_AllocPacketDelayed(int channel, int flags, const PhAddr *dest, const PhAddr *reply, int tries);
uint8_t *PH_AllocDriverPacket(void);
uint8_t *PH_AllocPacketNoWait(int unused, int handle);
int PH_QueryPacketCredit(int handle);
void PH_FreePacket(uint8_t *pkt);
int PH_ValidatePacket(uint8_t *pkt);
// A packet's 32-bit id (1 + slot index; 0: no slot) and back (null: none).
int PH_PacketId(const uint8_t *pkt);
uint8_t *PH_PacketOfId(int id);

int PH_PutPacket(uint8_t *pkt);
int PH_RegisterFacilityChan(int facility, int channel, int unused1, int unused2, OSS_QueueId queue);
int PH_NextVarnelCmd(void *record, int handle, const CPI_Entry *table, int hpOnly);
uint8_t *PH_FetchBadPacket(int handle);

uint8_t *PH_FetchHostPacket(void);
void PH_Reject(void);
void PH_Delivered(uint8_t *pkt);
// The last fetched packet is done with: delivered (as PH_Delivered), or
// lost on the way (0: freed, no host credit charged, its queue rests 50 ms).
void PH_Finished(uint8_t *pkt, int delivered);
void PH_WakeMove2Host(void);

uint32_t PH_GetQMap(int facility, int *highest, int *lowest);
uint32_t PH_GetQMap2(int restart, uint32_t *bytes, uint32_t *packets);
void PH_FlowControlUpDate(uint32_t address, uint32_t bytes, uint32_t packets);
// Sets a facility queue's changed flag again (a report that could not be
// sent); the address may carry the extension mask.
void PH_MarkChanged(uint32_t address);
int PH_DelQmap(uint32_t address);
void PH_FCInit(void);
void PH_FixQueues(uint8_t module, uint8_t machine);
void PH_SetFlowActive(int on);

// Addressing mode: header flags, extension mask, address tag type.
uint8_t PH_AddrFlags(void);
uint32_t PH_ExtMask(void);
uint8_t PH_AddrTagType(void);
PhAddr PH_DefaultAddr(void);
// The host admin address (the reply address of the configuration request)
// and the board's admin address as the host named it; kept by the admin.
void PH_SetAdminAddrs(PhAddr host, PhAddr board);
PhAddr PH_HostAdminAddr(void);
PhAddr PH_BoardAdminAddr(void);
uint32_t PH_LastHostSession(void);

// Introspection for tests and benchmarks.
struct PhStats {
    int mainFree, secondFree, mainTotal, secondTotal;
};
void PH_GetStats(PhStats *s);
int PH_Credit(int channel);
int PH_FlowValue(int channel);
int PH_HostCredit(uint32_t address, int *bytes);
int PH_HandleOf(uint32_t address);

int PH_SendCrashEvent(const char *text, int hostLinkVariant);

// ---- builder --------------------------------------------------------------

int PB_FormHeader(uint8_t *pkt, int flags, const PhAddr *dest, const PhAddr *reply);
int PB_AddCmd(uint8_t *pkt, int verb, int spec);
int PB_AddTag(uint8_t *pkt, int id, int type, int length, uintptr_t value);
int PB_FinishList(uint8_t *pkt);
int PB_FinishCmd(uint8_t *pkt, int bits);
// Packet bytes, length word included.
static inline int PB_Length(const uint8_t *pkt) { return (pkt[0] | pkt[1] << 8) + 2; }

// ---- reader ---------------------------------------------------------------

int PP_ParseHdr(uint8_t *pkt);
int PP_ParseCmd(void *record, uint8_t *pkt, const CPI_Entry *table);
int PP_ParseAllTags(void *record, uint8_t *pkt, TPI_Entry *table);
int PP_ParseGetCmdNew(void *record, uint8_t *pkt, TPI_Entry *table);
int PP_ParseGetCmdOld(void *record, uint8_t *pkt, TPI_Entry *table, uint8_t *reply);
// The table's row for an id, sorting it first when needed; null when none.
const TPI_Entry *PP_FindTag(TPI_Entry *table, int id);
PhAddr PP_Dest(const uint8_t *pkt);
PhAddr PP_Reply(const uint8_t *pkt);

} // extern "C"

#endif
