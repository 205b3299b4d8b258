// The application side of call control: what a line's thread uses to map
// call outcomes to final call-progress codes, to keep the SIP headers of a
// call in the application's buffer and to trace the host's load before a
// call set-up.
#ifndef PYRN_CALLCTRL_ECC_CLIENT_H
#define PYRN_CALLCTRL_ECC_CLIENT_H

#include <cstdint>

#include "pyrn_export.h"
#include "tovk_cc.h"
#include "tovk_pkt.h"
#include "tovk_types.h"

// Final call-progress codes: the RES code of a call operation that ended
// with an outcome (texts in the core's result table).
enum EccFcp : int {
    FCP_BUSY1 = 301,
    FCP_BUSY2 = 302,
    FCP_ROBUSY = 303,
    FCP_RECALL = 304,
    FCP_CONFIRM = 305,
    FCP_PULSE = 306,
    FCP_RING1 = 308,
    FCP_RING2 = 309,
    FCP_HUMAN = 316,
    FCP_ANSWER = 317,
    FCP_DIALTON = 318,
    FCP_SILENCE = 324,
    FCP_RNGNOANS = 325,
    FCP_G2DETCT = 326,
    FCP_SITINTC = 327,
    FCP_QUIET = 328,
    FCP_SITVACODE = 329,
    FCP_SITREORD = 330,
    FCP_SITNOCIR = 331,
    FCP_CNGDETCT = 332,
    FCP_RMTOFFHK = 333,
    FCP_SPECIALCP = 334,
    FCP_ANSWER_TONE_DETECT = 339,
    FCP_UNKNOWN = 340,
    FCP_ISDN_CALL_COLLISION = 349,
};

// Final call-progress code of a call-progress result of the board's
// detector (CP_VALUE codes 30 to 52; anything else is unknown).
PYRN_API int MapCPresultToFCPval(int result);

// ---- SIP header buffer of the application ------------------------------
//
// The buffer: a u32 count of complete headers, then header nodes, each
// {name, value, next} (three native pointers) followed at once by the
// name and the value with their zeros; the next node starts right after
// the value's zero, unaligned. A node whose name and value are both null
// is unused; a fresh buffer holds one unused node at byte 4.
constexpr uint32_t ECC_SIP_BUF_MIN = 28;            // count and one node
constexpr uint32_t ECC_SIP_BUF_OVERFLOW = 0xFFFFFFFFu;
constexpr uint32_t ECC_SIP_DATA_MAX = 900;          // one chunk's data

// Flags of a chunk (SIP_HEADER_DATA_FLAGS).
enum : uint32_t {
    ECC_SIP_NAME = 0x01,        // the chunk holds characters of a name
    ECC_SIP_VALUE = 0x02,       // ... of a value
    ECC_SIP_NAME_END = 0x04,    // the name ends in this chunk
    ECC_SIP_VALUE_END = 0x08,   // the value ends: the header is complete
    ECC_SIP_LAST = 0x10,        // the last header of the set
    ECC_SIP_FIRST = 0x20,       // the chunk begins the set
};

struct EccSipHeaderNode {
    char *name;
    char *value;
    EccSipHeaderNode *next;
};
static_assert(sizeof(EccSipHeaderNode) == 24, "SIP header node");

// One chunk as decoded from a state event.
struct EccSipChunk {
    uint32_t length;            // bytes of data that belong to the chunk
    uint32_t flags;
    const uint8_t *data;
};

// Empties the buffer of cc (count 0, one unused node) and forgets the
// line's continuation positions.
PYRN_API void EccResetSIPHeaderBuffer(LINE_STRUCT *line, args_cc *cc);
// Adds one chunk to the buffer of cc. A chunk that does not fit marks the
// buffer overflowed (sip_headers_buf_size 0xFFFFFFFF) and drops the
// header it belongs to.
PYRN_API void EccAddSIPHeaderChunk(LINE_STRUCT *line, args_cc *cc, const EccSipChunk &chunk);
// Stores in sip_headers_buf_size the bytes the buffer uses.
PYRN_API void EccCalculateSIPHeaderBufferMemoryUsed(args_cc *cc);

// One collection of a wait: started, all headers seen, 183 blocks counted.
struct EccSipCollection {
    bool started = false;
    bool all_received = false;
    bool last_183_seen = false;
    int count_183 = 0;
};
// The collection step of the waits for one chunk. start_any: the first
// chunk starts the collection whatever its flags (the completion wait);
// otherwise only a chunk flagged as the first of a set does.
PYRN_API void EccCollectSIPHeaderChunk(LINE_STRUCT *line, args_cc *cc, const EccSipChunk &chunk,
                                       EccSipCollection *collection, bool start_any);

// ---- The line's trunk port and B-channel -------------------------------

// The line's module: the module byte of its destination address.
PYRN_API int GetModuleNum(LINE_STRUCT *line);
// The trunk port, B-channel and switch port class connected to the line's
// DSP channel: the channel record of the process, or (refresh, or none
// yet) the board's answer, which then becomes the record. Failures in the
// result block of cc; *port is -1 then.
PYRN_API bool GetChannelInfo(LINE_STRUCT *line, bool refresh, int *port, int *bchannel, int *port_class,
                             args_cc *cc);
PYRN_API bool GetChannelConnectionInfo(LINE_STRUCT *line, int module, int index, int *port, int *bchannel,
                                       int *port_class, RES *res);
// The line's board channel's own connection (GET of the call switch).
PYRN_API bool QueryMediaConnection(LINE_STRUCT *line, int *media_type, int *port, int *bchannel, RES *res);
// The switch's source of the line's DSP channel.
PYRN_API bool QuerySingleConn(LINE_STRUCT *line, int *port, int *bchannel, int *port_class, RES *res);
// Sends the command formed in pkt (cmd_ptr, cmd_len) to the call control
// of the line's module. *err: 4 no such module or address, 3 the header or
// the send failed (pkt's res says why).
PYRN_API bool SendToModule(LINE_STRUCT *line, args_packet *pkt, int *err);

extern "C" PYRN_API int CheckForAlert(LINE_STRUCT *line, args_packet *pkt);

// ---- Load monitors ------------------------------------------------------
// Traces the host's CPU load and memory use on the line's debug trace
// (level 4); never stops a call. Returns 0.
PYRN_API int SystemLoadCheck(LINE_STRUCT *line);

#endif
