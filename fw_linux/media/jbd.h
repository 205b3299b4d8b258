// The jitter buffer of a channel's RTP resource: holds the 10-ms frames
// cut from received packets, ordered by timestamp and sequence number, and
// hands one frame per period to the DSP. It collects a target depth before
// playout starts, sorts reordered packets in (or refuses them), bounds
// itself at 100 frames by dropping the oldest, fills gaps with silence,
// erasures or a repeat of the previous frame, keeps the end mark of a
// telephone event that arrives late, and counts all of it. A step of the
// peer's timestamps moves playout to the new timeline after a few packets
// in sequence, and a stray packet stamped far ahead is dropped once the
// packets after it show it was out of place.
//
// Nodes come from one pool made at start-up; frame
// descriptors from the board's descriptor list; frames are never copied
// (nodes point into the received buffers). Every entry runs under the
// owning resource's lock.
#ifndef JBD_H
#define JBD_H

#include <stddef.h>
#include <stdint.h>

#include "rtp_util.h"
#include "udp.h"

extern "C" {

// A buffer holds at most 100 frames, but takes a packet's nodes before it
// trims: its nodes cover 100 frames, the largest packet appended past them
// (25 frames), the frame last played and the next packet's frames, so that
// a full buffer drops its oldest frames rather than every new packet.
#define JB_MAX_FRAMES 100
#define JB_MAX_PACKET_FRAMES 25
#define JB_NODES_PER_BUFFER (JB_MAX_FRAMES + 2 * JB_MAX_PACKET_FRAMES + 1 + 9)

struct JBNode {
    JBNode *prev, *next;
    ListNode *descriptor;  // an RTPFrameDescriptor block from the descriptor list
    uint16_t seq;          // RTP sequence number of the packet
    uint32_t timestamp;    // RTP timestamp of the frame
    uint8_t *payload;      // inside the received buffer
    NetBuffer *buffer;     // only on the last node of a packet
};

// Event codes (posted while their notification bit is set).
enum : uint32_t { JB_EV_MISSING = 8, JB_EV_REORDER = 10, JB_EV_OVERFLOW = 11, JB_EV_EMPTY = 12 };
enum : uint32_t {
    JB_NOTIFY_MISSING = 0x10000, JB_NOTIFY_REORDER = 0x20000, JB_NOTIFY_OVERFLOW = 0x40000,
    JB_NOTIFY_EMPTY = 0x80000,
};
enum : uint32_t { JB_COND_LATE = 0x02, JB_COND_DUPLICATE = 0x04 };
enum : uint32_t { JB_STATE_IDLE = 0, JB_STATE_SILENCE = 1, JB_STATE_SILENCE_DUE = 2, JB_STATE_VOICE = 3 };
enum : uint32_t { JB_LOST_ERASURE = 0, JB_LOST_REPEAT = 1, JB_LOST_SILENCE = 2 };

struct JitterBuffer {
    void *resource;
    uint32_t lostFrameMode;
    JBNode *head, *tail;
    JBNode *lastPlayed;
    JBNode *freeList;
    uint32_t freeCount;
    // counters
    uint32_t enqueued, dequeued, lostFills, silenceFills, misordered, tooLate, overflows, overflowFrames;
    uint32_t loss1, loss2to3, loss4, framesLost, outOfOrderPackets;
    uint32_t reserved;
    // configuration
    uint32_t silenceThreshold;
    uint32_t targetDepth;
    uint32_t reordering;
    uint32_t maximum;
    uint32_t frameStep;
    uint32_t adaptive;
    // playout
    uint32_t emptyPeriods;
    uint32_t held;
    uint32_t heldAtLastTick;
    uint32_t buffering;
    uint16_t startSeq;
    uint16_t lastPlayedSeq;
    uint32_t cursor;
    uint32_t state;
    uint32_t refillPeriods;
    uint32_t condition;
    uint32_t notify;
    // Packets in sequence whose timestamps lie far behind the playout
    // cursor (a step of the peer's timeline): how many in a row, and the
    // last one's sequence number.
    uint32_t farRun;
    uint16_t farSeq;
    // Set by the owner: the pool slice, the descriptor list, where frames
    // are handed out, where events go and the resource index.
    JBNode *poolStart, *poolEnd;
    LList *descriptors;
    RtpInboundCells *out;
    RtpEventFn post;
    uint16_t index;
};

// The node pool of count buffers, allocated once; the
// pool, or null.
JBNode *JBd_StaticInit(int count);
// Takes this buffer's nodes of the pool (JB_NODES_PER_BUFFER from pool).
void JBd_Init(JitterBuffer *jb, void *resource, JBNode *pool);
void JBd_Release(JitterBuffer *jb);
int JBd_Allocate(JitterBuffer *jb, int mode);
void JBd_Stop(JitterBuffer *jb, int mode);
void JBd_Flush(JitterBuffer *jb);
// The nodes of one received packet (payload type, sequence number and
// timestamp from its header at the buffer's payload), one per descriptor
// of the chain (linked by next); null when the pool ran dry, with the
// packet and its descriptors released.
JBNode *JBd_NewJBList(JitterBuffer *jb, NetBuffer *packet, ListNode *chain);
void JBd_Enqueue(JitterBuffer *jb, JBNode *nodes);
void JBd_Insert(JitterBuffer *jb, JBNode *nodes);
int JBd_Dequeue(JitterBuffer *jb);
int JBd_Ioctl(JitterBuffer *jb, uint32_t code, void *record);
// A source (re)start: the start and last played sequence numbers and the
// playout cursor as RTP validation sets them.
void JBd_SourceStart(JitterBuffer *jb, uint16_t seq, uint32_t timestamp);

} // extern "C"

#endif
