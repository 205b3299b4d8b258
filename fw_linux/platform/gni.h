// The media interface: every facility reaches a channel's media through a
// table of eight operations and the resource object the table acts on. The
// call switch's connection type of the channel (2 software DSP, 1 T.38)
// decides which of the two interfaces of the list answers; facilities fetch
// the handle again at the start of each operation.
#ifndef GNI_H
#define GNI_H

#include <stdint.h>

#include "oss.h"

extern "C" {

// The media buffer descriptor of SendData, RecvData and StreamCtrl.
struct GniDataBuffer {
    void *data;
    uint32_t bits;       // length in bits
    OSS_QueueId queue;   // notified when the resource is done with the buffer
    intptr_t owner;      // the caller's packet; -1: no buffer
    uint32_t endOfStream;
};

struct GniInterface {
    int (*reset)(void *resource, int kind, int flags);
    int (*start)(void *resource, void *request);
    int (*finish)(void *resource, void *request);
    int (*sendData)(void *resource, int kind, GniDataBuffer *buffer);
    int (*recvData)(void *resource, int kind, GniDataBuffer *buffer);
    int (*config)(void *resource, int code, void *data);
    int (*mediaCtrl)(void *resource, int code, void *data);
    int (*streamCtrl)(void *resource, int code, void *data);
};

struct GniHandle {
    const GniInterface *iface;
    void *resource;
};

// Config 19 and 20: the transport's hook into the DSP's frame loop.
struct GniTransportLink {
    // Both ways a cell holding the frame's address (uint8_t *): inbound the
    // frame the transport hands in, outbound where the DSP writes its next
    // frame (null: no buffer ready, the hook is still called).
    void *bufferCell;
    void *controlCell; // {kind, length} of the frame
    int (*move)(void *transport);
    int (*control)(void *transport, uint32_t code, void *data);
    void *transport;
};
// Config 23: the transport's media parameters.
struct GniMediaParams {
    void *bufferInterface;
    uint32_t frameMs; // the DSP heartbeat
    uint32_t codec;   // 6 when a codec is set, else 0
};
// Config 8: the T.38 session parameters at their byte offsets.
#define GNI_T38_PARAMS_SIZE 132
// Config 11: the voice time in ms at this byte offset of the data.
#define GNI_VOICE_TIME_OFFSET 120

enum { GNI_KIND_DSP = 0, GNI_KIND_T38 = 1 };
enum { CONN_TYPE_T38 = 1, CONN_TYPE_DSP = 2 };

int GNI_Fetch(int channel, GniHandle *handle);
int GNI_FetchByType(int channel, int kind, GniHandle *handle);
int GNI_Reset(GniHandle *h, int kind, int flags);
int GNI_Start(GniHandle *h, void *request);
int GNI_Finish(GniHandle *h, void *request);
int GNI_SendData(GniHandle *h, int kind, GniDataBuffer *buffer);
int GNI_RecvData(GniHandle *h, int kind, GniDataBuffer *buffer);
int GNI_Config(GniHandle *h, int code, void *data);
int GNI_MediaCtrl(GniHandle *h, int code, void *data);
int GNI_StreamCtrl(GniHandle *h, int code, void *data);

// The connection type of a board channel: written by the call switch's
// task, read by every media facility without a lock.
uint8_t GNI_ConnType(int channel);
void GNI_SetConnType(int channel, uint8_t type);

// The two-entry interface list (0 DSP, 1 T.38): board state, so a test may
// put an interface of its own in either entry (null: the built-in one).
void GNI_SetInterface(int entry, const GniInterface *iface);
const GniInterface *GNI_Interface(int entry);
// The null media resource's table.
extern const GniInterface nullMediaInterface;
int nullMR_MemSize(void);
void nullMR_new(void *value, void **out);

// Facility queue ids by facility number, 0 where none was found.
extern OSS_QueueId facMsgQId[16];
void preT38ResourceStartUp(void);
int OBP_StaticInit(void);
struct LList;
LList *OBP_ControlList(void);
// The channel's UDPTL transport objects (which 0 or 1), null when no pool.
void *GNI_UdptlObject(int channel, int which);

// A DSP event (source 0) to a facility's queue; at most 49 data words.
int makeFakeDspEvent(int channel, int facility, int event, int count, ...);
// The same with bit 0x80 in the event code.
int makeFakeDspEventEx(int channel, int facility, int event, int count, ...);

} // extern "C"

#endif
