// The services of the board's media code that the runtime uses: the RTP
// resources, the T.38 resources and the UDPTL transport (udptl.h), with the
// records the call switch hands them (the RTP resource is media/rtpr; the
// definitions in media_standins.cpp stand in for the T.38 resource). Each
// object keeps a bounded log of its calls that tests read through
// MediaLog_Of while a test has switched recording on.
#ifndef MEDIA_SVC_H
#define MEDIA_SVC_H

#include <stdint.h>

#include "gni.h"
#include "udp.h"
#include "udptl.h"

extern "C" {

// ---- the records of the RTP requests ----------------------------------------
// The call switch's records; the RTP resource (rtpr.h) turns them into its
// profile, address and SRTP requests.

enum : uint32_t {
    RTP_REQ_PROFILE = 0x10001,
    RTP_REQ_CODER = 0x10002,
    RTP_REQ_ADDRESSES = 0x10012,
    RTP_REQ_SR_255 = 0x10013,
    RTP_REQ_SR_254 = 0x10014,
    RTP_REQ_SRTP = 0x10017,
    RTP_REQ_DTMF_PT = 0x10018,
    RTP_REQ_GIVE_SOCKET = 0x20006,
    RTP_REQ_BUFFER_IF = 0x20007,
    RTP_REQ_STATS = 161,
};

struct RtpProfileRecord {
    uint32_t codec, packetTime, silenceCtrl, fixed3, tos, dtmfPayloadType;
    uint32_t jitterDepth; // in 10 ms units
    uint32_t frameReplacement, reorder;
};
struct RtpCoderRecord {
    uint32_t one, codec;
};
// Direction codes: 0 none, 1 both, 2 transmit only, 3 receive only.
struct RtpAddrRecord {
    uint32_t direction;
    IPSockAddr local, remote, localRtcp, remoteRtcp;
};

#define SRTP_MAX_KEYS 10
struct SrtpKeySlot {
    uint8_t index;
    uint32_t lifetimeHigh, lifetimeLow, srtcpLifetime, mkiLength, mkiValue;
    uint32_t keyLength; // bits
    uint8_t key[16];
    uint32_t saltLength; // bits
    uint8_t salt[14];
};
struct SrtpKeySet {
    uint32_t numKeys;
    int32_t mode;
    SrtpKeySlot keys[SRTP_MAX_KEYS];
    int32_t cryptoSuite;
    uint16_t keyDerivationRate, windowSizeHint;
    uint16_t unencryptedSrtp, unencryptedSrtcp, unauthenticated;
    uint32_t lifetimeThreshold;
};
struct RtpSrtpRecord {
    SrtpKeySet tx, rx;
};
// 0x20006: the resource hands its socket over in a zeroed 1696-byte record.
#define RTP_SOCKET_RECORD_SIZE 1696
struct RtpSocketRecord {
    UdpHandle *socket;
};
// 0x20007: the cells the DSP and the media hooks share. Inbound: the frame
// the jitter buffer hands out (payload, {kind, length}, repeat). Outbound:
// the DSP writes its frame at outPayload, the place in the packet being
// built (null while no packet can be built), and {kind, length} into
// outControl, then calls the hook. The payload cells are read by the DSP
// off the resource's lock: they are written atomically.
struct RtpBufferInterface {
    uint32_t inMode;  // 2
    uint32_t outMode; // 2; no packet is built otherwise
    uint8_t *inBuffer;
    uint32_t inControl[2];
    uint32_t inRepeat;
    uint8_t *outPayload;
    uint32_t outControl[2];
};
// The record of request 161 (RTPStatistics).
#define RTP_STATS_BYTES 106

struct RtpResource;
void *RTP_StaticInit(void *block, int channels);
intptr_t RTP_ResourceInit(void *block, int channels);
RtpResource *RTP_GetRes(int channel);
int RTPr_Ioctl(void *resource, uint32_t code, void *data);
int RTPr_moveIn(void *resource);
int RTPr_moveOut(void *resource);

// ---- T.38 and UDPTL -------------------------------------------------------------

struct T38Resource;
int T38R_init(void);
T38Resource *T38R_GetObj(int channel);
void t38_attachtl(T38Resource *resource, UdptlTransportLayer *tl);
int T38R_Reset(void *resource, int kind, int flags);
int T38R_Start(void *resource, void *request);
int T38R_Finish(void *resource, void *request);
int T38R_SendData(void *resource, int kind, GniDataBuffer *buffer);
int T38R_ReceiveData(void *resource, int kind, GniDataBuffer *buffer);
int T38R_Config(void *resource, int code, void *data);
int T38R_MediaControl(void *resource, int code, void *data);
int T38R_StreamControl(void *resource, int code, void *data);

// ---- the fax engine's services the media use ------------------------------------------

// A debug text of a channel to the host (the UDPTL trace sink).
void faxSendDebugChan(int channel, const char *fmt, ...);
// Adds {code, time} to the fax log of a channel.
void faxLogChannel(int channel, uint32_t code);
// The fax engine sends them to the host and keeps the last ones in a ring
// that tests read: the count ever sent, and the i-th most recent (0 the newest; null
// past what the ring keeps).
#define FAX_DEBUG_RING 64
uint32_t faxDebugRing_Count(void);
const char *faxDebugRing_Text(uint32_t back, char *buffer, size_t size);
void faxDebugRing_Clear(void);

// ---- the call logs -------------------------------------------------------------------

#define MEDIA_LOG_ENTRIES 32
#define MEDIA_LOG_BYTES 2048
struct MediaLogEntry {
    uint32_t code;
    uint32_t length; // bytes copied of the record
    uint8_t record[MEDIA_LOG_BYTES];
};
struct MediaLog {
    uint32_t count; // calls logged; the oldest are overwritten past the size
    MediaLogEntry entries[MEDIA_LOG_ENTRIES];
};
// The log of an RTP resource, a T.38 resource or a transport object (null
// when it has none yet); cleared by MediaLog_Clear.
const MediaLog *MediaLog_Of(const void *object);
void MediaLog_Clear(const void *object);
// Adds a call to an object's log; the transport adds its controls only while
// recording is on (off unless a test switches it on).
void MediaLog_Record(const void *object, uint32_t code, const void *record, size_t length);
void MediaLog_SetRecording(int on);
int MediaLog_Recording(void);
// The T.38 resource's transport, and what the RTP resource holds.
UdptlTransportLayer *T38R_Transport(T38Resource *r);
UdpHandle *RTPr_Socket(RtpResource *r);
RtpBufferInterface *RTPr_BufferInterface(RtpResource *r);

} // extern "C"

#endif
