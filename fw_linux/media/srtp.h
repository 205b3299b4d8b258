// SRTP and SRTCP (RFC 3711) for one direction of a channel's RTP resource:
// master keys from the host's key sets (with MKIs, lifetimes and a switch
// to the next key), session keys from the AES-CM PRF, AES-128 counter-mode
// encryption, HMAC-SHA1 tags of 80 or 32 bits, the rollover counter and a
// replay window of up to 128 packets.
//
// A received packet is judged on copies: its index is estimated, an SSRC
// change tried and the replay window looked at on a candidate state, the
// key looked up among the keys a pending set would leave active, and
// session keys other than the state's own derived into a trial state. The
// rollover counter, highest sequence number, SSRC, earlier sources,
// window, established flag, the pending set and the session keys change
// only after its tag verified and the replay check passed. A packet too
// short for its header, MKI and tag is dropped before any state is read.
// Each sender's SSRC has its own SRTP state and its own SRTCP replay state.
//
// A profile whose keys are those of the last set taken (a connection's
// change that keeps its keys) takes the set's parameters and leaves the
// crypto state as it is: no index is protected twice under one key (RFC
// 3711 9.1). Only a set of other keys resets the object.
//
// Every entry runs under the owning resource's lock.
#ifndef SRTP_H
#define SRTP_H

#include <stddef.h>
#include <stdint.h>

#include "srtpalg.h"

extern "C" {

#define SRTP_KEY_SLOTS 10
#define SRTP_MAX_MKI 4
// Sources met before the current one under the same keys, whose windows are
// kept so that their old packets stay replays; a source beyond them takes
// the place of the one heard least recently.
#define SRTP_SPARE_SOURCES 7

// ---- the request record of 0x10017 ---------------------------------------------

struct SRTPKeyEntry {
    uint8_t keyNum;          // informational
    uint8_t reserved[3];
    uint32_t lifeTimeHigh;   // upper word of the SRTP packet lifetime (17 bits kept)
    uint32_t lifeTimeLow;
    uint32_t srtcpLifeTime;  // SRTCP packet lifetime
    uint32_t mkiLength;      // 0 to 4 bytes
    uint32_t mkiValue;       // its low mkiLength bytes, most significant first
    uint32_t masterKeyLength;  // bits
    uint8_t masterKey[32];
    uint32_t masterSaltLength; // bits
    uint8_t masterSalt[16];
};
static_assert(sizeof(SRTPKeyEntry) == 80, "a key entry is 80 bytes");
static_assert(offsetof(SRTPKeyEntry, masterKey) == 28 && offsetof(SRTPKeyEntry, masterSalt) == 64, "key layout");

struct SRTPDirection {
    uint32_t numKeys;        // at most 10
    uint32_t mode;           // 1 replace the active keys, 2 add behind them
    SRTPKeyEntry keys[SRTP_KEY_SLOTS];
    uint32_t cryptoSuite;    // 1 AES_CM_128_HMAC_SHA1_80, 2 AES_CM_128_HMAC_SHA1_32
    uint16_t keyDerivationRate; // log2 of the rate; 0 derives once per master key
    uint16_t windowSizeHint;
    uint16_t srtpUnencrypted;   // bit 0
    uint16_t srtcpUnencrypted;  // bit 0
    uint16_t srtpUnauthenticated; // bit 0
    uint16_t reserved;
    uint32_t lifetimeThreshold; // tenths of a second
};
static_assert(sizeof(SRTPDirection) == 828, "a direction is 828 bytes");
static_assert(offsetof(SRTPDirection, cryptoSuite) == 808 && offsetof(SRTPDirection, lifetimeThreshold) == 824,
              "direction layout");

struct SRTPProfile {
    uint8_t reserved[39];
    uint8_t enable;          // 1 enables both directions
    SRTPDirection tx;
    SRTPDirection rx;
};
static_assert(sizeof(SRTPProfile) == 1696, "the SRTP profile is 1696 bytes");
static_assert(offsetof(SRTPProfile, tx) == 40 && offsetof(SRTPProfile, rx) == 868, "profile layout");

// ---- the object ------------------------------------------------------------------

enum : uint8_t { SRTP_SLOT_FREE = 1, SRTP_SLOT_PENDING = 2, SRTP_SLOT_ACTIVE = 3 };
enum : uint8_t { SRTP_DIR_SEND = 1, SRTP_DIR_RECEIVE = 2 };

struct SRTPSecurityKey {
    uint64_t srtpLifetime;
    uint32_t srtcpLifetime;
    uint32_t mkiLength;
    uint8_t mki[SRTP_MAX_MKI];
    uint32_t masterKeyLength;  // bits
    uint32_t masterSaltLength; // bits
    uint32_t srtcpCount;       // SRTCP packets protected
    uint64_t srtpCount;        // SRTP packets protected
    uint8_t masterKey[32];
    uint8_t masterSalt[16];    // two zero bytes, then the 14-byte salt
    uint8_t state;
    int8_t next;               // next slot on its list, -1 at the end
};

// What a received stream's index and replay judgement rest on; judged on a
// copy and committed after the packet verified.
struct SRTPSeqState {
    uint8_t hasSsrc;
    uint8_t established;     // a first packet was checked
    uint16_t s_l;            // highest sequence number
    uint32_t ssrc;
    uint32_t roc;            // rollover counter
    uint64_t highest;        // highest accepted index
    uint64_t window[2];      // [0] bit k: index highest - k seen; [1] the 64 before
};

struct SRTPCryptoState {
    SRTPSeqState seq;
    uint32_t srtcpIndex;     // sending: the next SRTCP index
    uint8_t derived;
    int8_t currentKey;       // slot the session keys come from, -1 none
    uint64_t derivedR;       // index DIV key-derivation rate of the session keys
    uint8_t sessionSalt[16]; // two zero bytes, then the 14-byte session salt
    uint8_t encKey[32];
    uint8_t authKey[SRTP_AUTH_KEY];
    uint32_t authFailures, replayFailures, mkiFailures;
    SrtpAesCm prf;           // keyed with the master key
    SrtpAesCm cipher;        // keyed with the session key
    SrtpHmac mac;            // keyed with the session authentication key
};

struct SRTPList {
    int8_t head;
    uint8_t count;
};

// Event codes the objects raise (sent only while enabled).
enum : uint32_t {
    SRTP_EV_AUTH = 22, SRTCP_EV_AUTH = 23, SRTP_EV_REPLAY = 24, SRTCP_EV_REPLAY = 25,
    SRTP_EV_MKI = 26, SRTCP_EV_MKI = 27, SRTP_EV_LIFETIME = 28,
};
typedef void (*SRTPEventFn)(void *resource, uint32_t code);

struct SRTPCryptoContext {
    void *resource;
    uint8_t enabled;
    uint32_t notify;            // 0x01 event 22 ... 0x20 event 27; 0x40 event 28
    uint32_t lifetimeThreshold; // tenths of a second
    SRTPCryptoState srtp;
    SRTPSeqState spare[SRTP_SPARE_SOURCES]; // SRTP states of earlier SSRCs, latest first
    SRTPCryptoState srtcp;
    SRTPSeqState srtcpSpare[SRTP_SPARE_SOURCES]; // SRTCP states of earlier senders, latest first
    // Receiving: session keys a packet needs other than its state's, until
    // the packet verified (then they are swapped in); of label trialLabel.
    SRTPCryptoState trial;
    uint8_t trialLabel;
    uint32_t suite;
    uint32_t keyDerivationRate;
    uint32_t windowSize;
    uint32_t clearFlags;        // bit 0 SRTP unencrypted, bit 1 SRTCP unencrypted, bit 2 SRTP unauthenticated
    uint8_t replayProtection;
    SRTPSecurityKey keys[SRTP_KEY_SLOTS];
    SRTPList active, pending, free;
    uint8_t updateMode;         // 1 replace, 2 add, 0 nothing pending
    uint8_t tagLength;
    int channel;
    uint8_t direction;
    uint8_t lifetimeWarned;
    uint8_t hasKeys;
    uint64_t keyingTime;        // ms of the board clock at the last reset
    uint32_t srtpAuthFailCount, srtcpAuthFailCount;
    // Failure events posted since a packet of their protocol was last
    // accepted, by their notify bits (0x01 event 22 ... 0x20 event 27): a
    // run of failures of one kind is reported once.
    uint8_t failReported;
    // Set by the owner: where events go, and the send frame duration of the
    // lifetime warning.
    SRTPEventFn post;
    uint16_t sendFrameMs;
    // The keys of the last set taken (count 0: none), by which a set that
    // repeats them is known: it leaves the state that protects with them.
    uint32_t setKeyCount;
    SRTPKeyEntry setKeys[SRTP_KEY_SLOTS];
};

#define SRTP_CLEAR_SRTP 0x1u
#define SRTP_CLEAR_SRTCP 0x2u
#define SRTP_NO_AUTH 0x4u
#define SRTP_PROFILE_CODE 0x10017u

// Allocates an object into *slot at start-up: 0, or -1 (nothing left allocated).
int SRTPd_Init(SRTPCryptoContext **slot, void *resource, int channel);
void SRTPd_Destroy(SRTPCryptoContext *ctx);
void SRTPObjectReinit(SRTPCryptoContext *ctx);
int SRTPd_Tx_Ioctl(SRTPCryptoContext *ctx, uint32_t code, void *record);
int SRTPd_Rx_Ioctl(SRTPCryptoContext *ctx, uint32_t code, void *record);
void SRTPObjectFree(SRTPCryptoContext *ctx);
void SRTPUpdateKeys(SRTPCryptoContext *ctx);
// Key set of one direction: 0, or -1 when refused (nothing of it is used).
int SrtpInfoProcess(SRTPCryptoContext *ctx, const SRTPDirection *set, uint8_t direction);

// Protect and check in place. *length is the packet's length on entry and
// on return; 0 on return means the packet is dropped. room: the bytes
// available at packet (a protected packet grows by MKI and tag, SRTCP by 4
// more).
void srtpFromRtp(SRTPCryptoContext *ctx, uint8_t *packet, uint32_t *length, uint32_t room);
void srtpToRtp(SRTPCryptoContext *ctx, uint8_t *packet, uint32_t *length);
void srtcpFromRtcp(SRTPCryptoContext *ctx, uint8_t *packet, uint32_t *length, uint32_t room);
void srtcpToRtcp(SRTPCryptoContext *ctx, uint8_t *packet, uint32_t *length);

// Session keys of a state for an index (label 0 SRTP, 3 SRTCP): 0 or -1.
int srtpKeyDerivation(SRTPCryptoContext *ctx, SRTPCryptoState *state, int slot, uint8_t label, uint64_t index);

} // extern "C"

#endif
