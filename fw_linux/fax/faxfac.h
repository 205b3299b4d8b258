// The fax facility (facility 9) of the virtual board: one record per board
// channel, one task "tFax" on the queue "qfax", and a table-driven T.30
// engine per channel (ITU-T T.30). Every happening on a fax channel -- a
// media event, a timer expiry, a host packet, a formatter report, a channel
// reset -- reaches the task as one ZQ_MSG, becomes an event code in the
// channel record and runs the handler of the channel's state.
#ifndef FAXFAC_H
#define FAXFAC_H

#include <stddef.h>
#include <stdint.h>

#include "gni.h"
#include "oss.h"
#include "pkt.h"
#include "timer_svc.h"

extern "C" {

#define FAX_FACILITY 9
#define FAX_STATES 80
#define FAX_TIMERS 8
#define FAX_LOG_ENTRIES 128
#define FAX_FRAME_WORDS 256
#define FAX_RX_WORDS 512
#define FAX_DEBUG_TEXT 300
#define FAX_NO_FORMATTER 255u
// Smallest ECM share of one formatter channel: 320 frames of 266 octets.
#define FAX_MIN_ECM_SHARE (320u * 266u)
// Formatter output in flight to the fax task, by slot.
#define FAX_POSTED_SLOTS 32
#define FAX_NO_SLOT 0xFFFFFFFFu
// A host command handler's result that ends the dispatch after the command
// (the rest of the packet waits for the channel's next message).
#define FAX_DISPATCH_STOP (-110)

struct FaxChannel;
// A step of the T.30 procedures and a state handler: both take the record
// and return 1 (0 where a call starts, -1 where a packet could not be had).
typedef int (*FaxStep)(FaxChannel *c);

// Events (lastEvent).
enum : uint16_t {
    FAX_EV_TIMER = 0x100,            // + timer index
    FAX_EV_START_ORIG = 0x200,       // START XMIT_RCV, ORIG_ANS 0
    FAX_EV_START_ANS = 0x201,        // ORIG_ANS 1
    FAX_EV_START_TEST = 0x202,
    FAX_EV_FINISH_TEST = 0x203,
    FAX_EV_START_TRANSCODE = 0x204,
    FAX_EV_FINISH_TRANSCODE = 0x205,
    FAX_EV_T30_CONTINUE = 0x206,
    FAX_EV_FINISH = 0x207,
    FAX_EV_DATA = 0x300,
    FAX_EV_DATA_SENT = 0x301,
    FAX_EV_FORMATTER = 0x400,        // + report kind
    FAX_EV_TRANSCODE_DATA = 0x0D00,
    FAX_EV_V34 = 0x7000,             // + sub-code
};

// Timer indexes.
enum { FAX_T1 = 0, FAX_T2 = 1, FAX_TDATA = 2, FAX_T4 = 3, FAX_T5 = 4, FAX_TSTEP = 5, FAX_TFRAME = 6, FAX_TSHORT = 7 };

// modemFlags.
enum : uint16_t {
    MF_FILLBITS = 0x0001, MF_RECEIVE = 0x0002, MF_TRANSMIT = 0x0004, MF_HDLC = 0x0008,
    MF_V34 = 0x0010, MF_HIGHSPEED = 0x0020, MF_STARTED = 0x8000,
};

// Media kinds of GNI_Config 15.
enum { FAX_MEDIA_MODEM = 256, FAX_MEDIA_RTP = 257, FAX_MEDIA_T38 = 512 };
// transport.
enum { FAX_TRANSPORT_MODEM = 0, FAX_TRANSPORT_T38 = 1, FAX_TRANSPORT_RTP = 2 };

// Termination codes (the host's hangup codes) the engine sets.
enum : int16_t {
    HNG_NORMAL_XMIT = 0, HNG_ABORT = 2, HNG_INVALID_POLLING_ATTEMPT = 5, HNG_T1_TIMEOUT = 11,
    HNG_XMITB_NORM = 21, HNG_XMITB_MISC = 22, HNG_XMITB_COMREC_VCNR = 23, HNG_XMITB_SE = 24, HNG_XMITB_DCS_FTC = 25,
    HNG_XMITB_DIS_FTC = 26, HNG_XMITB_TRAINFAIL = 27, HNG_XMITB_RSPREC_VCNR = 28, HNG_XMITB_COMREC_DCN = 29,
    HNG_XMITB_RSPREC_DCN = 30, HNG_PHASEB_INCOMPAT_FMT = 33, HNG_XMITB_INCMP_EFF = 37, HNG_XMITB_NOEFF = 38,
    HNG_XMITD_RTN_DCN = 45, HNG_XMITD_MPS_FTC = 52, HNG_XMITD_MPS_VCNR = 53, HNG_XMITD_EOP_FTC = 54,
    HNG_XMITD_EOP_VCNR = 55, HNG_XMITD_EOM_FTC = 56, HNG_XMITD_EOM_VCNR = 57, HNG_RCVB_TIMEOUT = 70, HNG_RCVB_T1_TIMEOUT = 74,
    HNG_XMITD_SE = 51, HNG_XMITD_RSPREC_DCN = 60, HNG_RCVB_SE = 71, HNG_RCVB_MISC = 72,
    HNG_T2_PNOTREC = 73, HNG_NORMAL_RCV = 75, HNG_RCVB_RSPREC_DCN = 76, HNG_T2_TIMEOUT = 77,
    HNG_RCVB_INCOMPAT_REM = 80, HNG_RCVD_SE_VCNR = 101, HNG_RCVD_COMREC_VCNR = 102,
    HNG_RCVD_DCN_COMREC = 105, HNG_RCVD_EOR = 109,
    // error correction mode (T.30 Annex A)
    HNG_XMITD_RR_NORES = 40, HNG_XMITD_CTC_NORES = 41, HNG_XMITD_T5TO_RR = 42, HNG_XMITD_ERRRES_EOREOP = 44,
    HNG_XMITD_PPSNULL_NORES = 61, HNG_XMITD_PPSMPS_NORES = 62, HNG_XMITD_PPSEOP_NORES = 63,
    HNG_XMITD_PPSEOM_NORES = 64, HNG_XMITD_EORNULL_NORES = 65, HNG_XMITD_EORMPS_NORES = 66,
    HNG_XMITD_EOREOP_NORES = 67, HNG_XMITD_EOREOM_NORES = 68, HNG_RCVD_COMREC_ERR = 106,
    HNG_RCVD_BLKCT_ERR = 107, HNG_RCVD_PGCT_ERR = 108, HNG_RCVD_RNRTO = 110, HNG_RCVC_BAD_MMR = 151,
    HNG_RCVC_ECM_ZERO_LINES = 152,
};

// T.30 FCF octets as they arrive from the line, the X bit in bit 0 (clear).
enum : uint8_t {
    FCF_DIS = 0x80, FCF_DTC = 0x81, FCF_CSI = 0x40, FCF_CIG = 0x41, FCF_NSF = 0x20, FCF_NSC = 0x21,
    FCF_DCS = 0x82, FCF_TSI = 0x42, FCF_NSS = 0x22, FCF_CFR = 0x84, FCF_FTT = 0x44,
    FCF_MPS = 0x4E, FCF_EOM = 0x8E, FCF_EOP = 0x2E, FCF_PRI_MPS = 0x5E, FCF_PRI_EOM = 0x9E,
    FCF_PRI_EOP = 0x3E, FCF_MCF = 0x8C, FCF_RTN = 0x4C, FCF_RTP = 0xCC, FCF_PIN = 0x2C, FCF_PIP = 0xAC,
    FCF_PPS = 0xBE, FCF_EOR = 0xCE, FCF_CTC = 0x12, FCF_CTR = 0xC4, FCF_RR = 0x6E, FCF_PPR = 0xBC,
    FCF_RNR = 0xEC, FCF_ERR = 0x1C, FCF_DCN = 0xFA, FCF_CRP = 0x1A, FCF_SEP = 0xA1, FCF_PWD = 0xC1,
    FCF_SID = 0xA2, FCF_SUB = 0xC2,
};

// One fax timer.
struct FaxTimer {
    TsTimer *timer;
    uint16_t cookieBase; // index x 256
    uint8_t generation;
    uint16_t expired;
    uint8_t adaptive;
    uint32_t duration[3];
};

struct FaxLogEntry {
    uint16_t code;
    uint16_t time;
};

struct FaxHeaderSlot {
    uint8_t action;
    char text[1024];
    uint32_t length;
    uint8_t pending;
};

// Page settings of START, and of the next page (XMIT_EOP).
struct FaxPageParams {
    uint8_t res, width, topMargin, bottomMargin;
    uint16_t length;
    uint8_t pad, imageLimits, pageBreak, rcvResForce, rcvFormat;
    uint32_t effPageType;
};

// The fax channel record. Record 0 holds the test patterns, record 1 is
// the common record of channel 1, records 2 .. n+1 the fax channels.
struct FaxChannel {
    uint16_t channel;
    intptr_t packetQueue;
    uint8_t *currentPacket;
    PhAddr sourceAddress, replyAddress;
    uint32_t state;
    uint32_t formatterResource;
    OSS_CritRegion logLock;
    FaxLogEntry logRing[FAX_LOG_ENTRIES];
    int16_t logCount;
    uint32_t DEBUG_CONTROL;
    GniHandle media;
    uint16_t lastEvent;
    int stepArg; // the argument a step is called with (the event, 0 or 1)
    FaxStep nextStep, onCommand, onNoCommand, onResponse, onNoResponse, onT1Expired, onT2Expired;
    uint32_t phase;
    uint16_t callFlags; // set with faxSetCallFlags where bit 2 may change
    // Bit 2 of callFlags (this side receives), for the formatter's task: it
    // reads the direction as it releases output while the fax task changes
    // the other bits.
    uint8_t formatterSeesReceiving;
    uint8_t reportFinish;
    // TCF and bit error test counters
    // 32 bits: a TCF over 2.2 s at 14400 bit/s would wrap 16 and could pass as good.
    int32_t tcfCount, tcfMaxZeroCount, tcfZeroRun;
    uint16_t tcfEqmValue;
    int16_t bertBits, bertOnes, bertIntervalBits, bertIntervalOnes, bertPrevOnes;
    uint8_t formatterMarks; // bit 0 page stream open, bit 1 formatter reset pending
    uint16_t pageLengthTemp;
    uint8_t pageParamTemp;
    uint32_t pageQuality;
    uint8_t retriesLeft, trainTries, disTries;
    uint8_t abortRequested;
    uint8_t waitPageEnd, waitHeaderDone;
    uint8_t ecmMode;
    uint16_t badLines, consecutiveBadLines;
    uint32_t pageLines, decodedLines, encodedLines;
    uint32_t hostDataBytes;
    uint16_t modemFlags;
    int16_t terminationCode;
    int16_t modulation;
    uint8_t pageParamsChanged, morePages, pagesQueued;
    uint8_t pageResolution, coding, width;
    FaxPageParams start, next;
    // strip parameters
    uint8_t XMIT_STRIP_FORMAT, XMIT_STRIP_RES, XMIT_STRIP_WIDTH, XMIT_STRIP_ASCII_FONT_NUM;
    uint8_t XMIT_ASCII_LEFT_MAR, XMIT_ASCII_RIGHT_MAR, XMIT_ASCII_LINE_SP, XMIT_STRIP_ASCII_EOF, stripEofNul;
    uint16_t currentStream;
    // header request and its two slots
    uint8_t HEADER_TYPE, HEADER_ACTION;
    char headerText[1024];
    uint32_t headerLength;
    FaxHeaderSlot headers[2];
    int32_t LOCAL_TZ_OFFSET;
    // call settings (the tags of SET and START)
    uint8_t CAN_XMIT, CAN_RCV, SEND_MODE, RCV_MODE;
    uint8_t ECM_ENABLE, ERROR_ENABLE, ERROR_MULT, ERROR_THRESH, LINE_COMPRESSION, MAX_WIDTH, MIN_LENGTH;
    uint8_t RESTRICT_RES, WIDTH_RES_BEHAVIOR, widthResNul, MAX_BIT_RATE, V34MAX_BIT_RATE, MIN_SCAN_TIME, MODULATION_TYPE;
    uint32_t EFF_CAPS, EXTENDED_RESTRICT_RES;
    int16_t DATA_LEVEL, RECEIVE_LEVEL;   // as the host set them, cBm
    uint16_t txGain, rxThreshold;       // their translations
    uint8_t BADLINE_BEHAVIOR, RTP_ENABLE, RTP_MULT;
    uint16_t T4_RECV_TIMER, T4_XMIT_TIMER, T4_TIMER_INCREMENT, T4_TIMER_ADAPT, FLAG_TIMER;
    uint8_t T4_TIMER_MODE, t4ModeNul; // a one-octet text tag and its NUL
    uint32_t T2_TIMER;
    uint8_t TEST_PATTERN, TEST_BERT_RECV;
    uint8_t waitCount;       // post-message commands left unanswered while the page is judged
    uint16_t lastPostMsgFrame[128]; // the last post-message command received
    uint8_t holdupSection;   // 1 phase B, 2 phase D: the host's T30_CONTINUE resumes
    uint8_t firstDcs[6];     // coding, width, resolution, ECM, remote bits 10 and 9 of the call's first DCS
    uint8_t testPatternSent; // the pattern this channel last sent: 0 zeros, 1 0xFF, 2 0xAA
    uint16_t TEST_MODEM_SELECT;
    uint8_t origAns;
    FaxTimer timers[FAX_TIMERS];
    // T.30 frame buffers
    uint16_t frameBuf[FAX_FRAME_WORDS];
    uint16_t spareFrameBuf[FAX_FRAME_WORDS];
    uint16_t cmdFrame[4];
    int16_t frameBufWords;
    uint16_t rxData[FAX_RX_WORDS];
    uint16_t lastFrameFinal;
    uint8_t trainingDone;
    uint8_t lastCmd;
    int16_t lastSentFcf;
    uint8_t lastPostMsgType;
    uint8_t xBit;
    uint8_t cmdHeld, restartPhaseB, ignoreDisEcho;
    int16_t speedCeiling, minSpeed, longTrain;
    int32_t pagesSent;
    uint8_t pageCountPending;
    const uint8_t *remoteCaps;
    uint8_t remoteFifLength;
    uint8_t remoteId[20];
    uint8_t disFif[20], dcsFif[20], dtcFif[20];
    int16_t disFifLength, dcsFifLength;
    uint8_t disCount;
    uint32_t scanTimeClass;
    uint8_t scanTimeIndex, ecm64;
    uint16_t frameCount;
    uint8_t iafActive;
    uint8_t localNsf[113], localNss[113], remoteNsf[113], remoteNss[113];
    uint8_t pollPassword[20], sendPassword[20], subAddress[20], pollAddress[20];
    uint8_t confirmation;
    uint8_t *ecmRegion;
    uint32_t missingMap[10], freeMap[10];
    uint32_t framesFromFormatter, lastFrameNumber;
    // the page data path: receive buffers, the transmit ring and its block window
    uint16_t frameBufferOf[256]; // receive: the buffer holding frame b of the block
    uint16_t nextFreeHint;       // where the search for a free receive buffer starts
    uint16_t toFormatterIndex;   // next frame (ECM) or buffer to hand to the formatter
    int16_t nextFreeFrame, lastFreeFrame; // transmit ring: next slot to offer, the slot offering stops at
    uint16_t blockBase;          // ring slot of frame 0 of the block
    uint16_t nextSendFrame;      // next frame number (ECM) or ring slot to send
    int16_t framesSent, blockLastFrame;
    uint16_t pageEndSlot;        // ring slot of the page's last frame (frameCount: still open)
    int16_t lastFrameBits;       // the page's last buffer, bits raised to a multiple of 8
    uint8_t pprMap[32];          // the last PPR's frames to send again
    uint16_t blockCount;
    int16_t rcpSent;
    uint32_t dataState;          // transmit 0, 4 end delivered, 5 modem stopped; receive 0 to 3
    uint16_t lineCount;          // lines of the formatter's last transmit buffer
    uint32_t pageLineSum;        // and of the page so far
    int16_t lastRxBuffer;        // receive without ECM: the buffer the media filled last (-1 none)
    uint8_t phaseCStarted, eorUsed, continuing;
    char LOCAL_ID[20];
    // frame data for the next call (SETNSFNSS, SETSUBPWDSEP)
    uint8_t FSK_SELECTOR;
    uint8_t FSK_DATA[113];
    uint8_t T30_HOLDUP_ENABLE, SUBPWDSEP_ENABLE;
    uint8_t V34_CI_ENABLE, V34_2400_BAUD_CTRL_ENABLE, V34_TRANSMIT_ONLY_ENABLE, V34_INTERPOLATOR_ORIG;
    uint8_t V34_CONTROL_DELAY;
    uint8_t IAF_ENABLE, iafMode;
    uint32_t IAF_MAX_BIT_RATE, iafSpeed, iafInitialSpeed;
    uint8_t V34_ENABLE;
    uint32_t transport;
    uint32_t pendingResetCookie;
    // T4 and T1 measurements
    uint32_t t4Stamp, t4Longest, t4Open, t4Valid, t4TimedOut;
    uint32_t t1Start, t1Time, t1State;
    uint32_t t38Time;
    uint16_t burstShort, burstMedium, burstLong;
    uint16_t signalLevel, noiseLevel;
    uint8_t energySeen;
    uint8_t T38FILLBIT_ENABLE, T38_V21PREAMBLE_REPEAT;
    uint8_t *posted[FAX_POSTED_SLOTS]; // formatter output named by source-3 messages
    // error correction mode (T.30 Annex A)
    uint8_t pprLeft;        // sender: PPRs still taken for the block before CTC or EOR
    uint8_t pprSent;        // receiver: PPRs sent for the block
    uint8_t pageCounted;    // receiver: the page's last block was answered (counted at the next carrier)
    uint8_t blockCounted;   // receiver: an inner block was answered (likewise)
    uint8_t holdupResponse; // the response held for the host in phase D
    uint16_t rnrCount;      // receiver: RNRs sent while the formatter works on the block
    // V.34 half-duplex fax (T.30 Annex F)
    int16_t v34Fallback;       // the receiver asked a lower rate (also the HDLC start's retrain flag)
    uint8_t v34RateFloor;      // the fall-back reached the lowest rate
    uint8_t v34ControlStarted; // the control channel was started
    uint8_t v34Phase2Count;    // answerer: phase 2 results seen
    uint8_t v34MonitorTimedOut; // caller: the start-up watch ran out
};

// The common record keeps some fields under other meanings.
struct FaxCommonExtra {
    uint8_t fontNum;
    uint32_t memRemaining;
    uint32_t fontsDownloaded;
    int fontStartResult;
    OSS_QueueId queue;
    OSS_TaskId task;
    const ZQ_MSG *message; // the message being handled
    GniDataBuffer xfer;    // filled before each GNI_SendData or GNI_RecvData
    uint8_t lastTransfer;
};

// ---- facility-wide values ----------------------------------------------------
struct FaxFacility {
    FaxChannel *faxChannelData; // n + 2 records
    int faxActiveChannels;
    int ffActiveChannels;
    OSS_QueueId faxMsgQID;
    uint32_t *ECMRegionTable;
    uint8_t *ecmPartLoc;
    uint32_t ecmPartSize, ecmBufSize;
    OSS_CritRegion FAX_ECM_lock;
    FaxStep event_handler[FAX_STATES];
    FaxCommonExtra common;
    OSS_TaskId task;
    // Whether the software modem offers V.33 (it does not; tests may set it).
    uint8_t v33Supported;
    // Whether the software modem offers V.34 (it does not; tests may set it).
    uint8_t v34Supported;
};
extern FaxFacility faxFac;

static inline FaxChannel *faxCommon(void) { return faxFac.faxChannelData ? &faxFac.faxChannelData[1] : nullptr; }
// The record of a fax channel (2 .. n+1), null for any other.
FaxChannel *faxChannelOf(int channel);

// The call's flags, the direction published to the formatter's task with
// them.
static inline void faxSetCallFlags(FaxChannel *c, unsigned flags)
{
    c->callFlags = uint16_t(flags);
    __atomic_store_n(&c->formatterSeesReceiving, uint8_t((flags & 2) != 0), __ATOMIC_RELAXED);
}

// ---- core ---------------------------------------------------------------------
int faxFacility_InitStart(void);
int faxFacility_InitFinish(void);
void faxFacility_SetChannels(int channels);
void fax_cntl(void *arg);
// Handles one message as the task does (the tests' and the benchmark's way in).
void faxHandleMessage(const ZQ_MSG *m);
int AcquireFaxResource(FaxChannel *c);
int ReleaseFaxResource(FaxChannel *c);
int AllocateECMRegion(void);
int AcquireECMRegion(FaxChannel *c);
void ReleaseECMRegion(FaxChannel *c);
void FAX_ReleaseInputDataCb(int channel, intptr_t buffer, int hostPacket);
void FAX_ReleaseOutputDataCb(int channel, uint8_t *packet, uint32_t unused, uint32_t bits, uint8_t endMark,
                             int16_t totalLines, uint16_t badLines, uint16_t longestRun, const uint16_t *histogram,
                             uint16_t encodedLines);
void faxSendFFTovkPacket(FaxChannel *c);
uint8_t *faxAllocPacketRequired(FaxChannel *c, int flags);
int isV34FaxEnabled(int channel);
int faxAlertOperator(void);
// The verdict on a received page (MCF 1, RTP 4, RTN 0, bad MMR 3) from its
// line counts, as the page end sets it; the burst counts are summed too.
uint32_t faxPageVerdict(const FaxChannel *c, int32_t totalLines, uint32_t badLines, uint32_t longestRun);
void faxPageEnd(FaxChannel *c, const uint8_t *msg);
uint32_t faxPostPacket(FaxChannel *c, uint8_t *packet);
uint8_t *faxTakePostedPacket(FaxChannel *c, uint32_t slot);
// The board query whether the channel's medium offers V.33.
int isV33Supported(FaxChannel *c);
// And whether the software modem offers V.34 (over T.38 the peer's version decides).
int isV34Supported(FaxChannel *c);

// ---- host interface ------------------------------------------------------------
extern const CPI_Entry FaxCPI[CPI_ROWS];
int faxEventToHost(FaxChannel *c, int unused, int event, ...);
int faxErrorToHost(FaxChannel *c, int value, const char *text);
void faxSendDebug(FaxChannel *c, const char *fmt, ...);
void faxSendDebugChan(int channel, const char *fmt, ...);
void faxSendHeaderRequest(FaxChannel *c, int slot);
uint16_t faxTxGainOf(int level);
uint16_t faxRxThresholdOf(int level);
// Post-functions of the tag tables, by the tag they follow (tests).
int faxRunPostFunction(FaxChannel *c, int tag);

// ---- timers and modem ------------------------------------------------------------
int init_timers(FaxChannel *c);
// The durations and marks of a call's timers (init_timers without the timer service).
void faxSetTimerDefaults(FaxChannel *c);
void faxSetTimer(int index, uint32_t ms, FaxChannel *c);
void faxCancelTimer(int index, FaxChannel *c);
void faxDeleteAllTimers(FaxChannel *c);
void faxSetAdaptiveT4Timer(FaxChannel *c);
void faxUpdateAdaptiveT4Timer(FaxChannel *c);
void faxSetAdaptiveT2Timer(FaxChannel *c);
int faxSetupEchoDelay(FaxChannel *c);
// The clock the T4 measurement reads (ms); tests replace it.
typedef uint32_t (*FaxClock)(void);
void faxSetClock(FaxClock clock);
uint32_t faxNowMs(void);

int IAF_Allowed(FaxChannel *c);
uint32_t IAF_MaxSpeed(FaxChannel *c);
uint32_t IAF_GetSpeed(FaxChannel *c);
int IAF_DropSpeed(FaxChannel *c);
void IAF_EnterIAFMode(FaxChannel *c);
void IAF_ExitIAFMode(FaxChannel *c);
uint32_t IAF_SetSpeed(FaxChannel *c);
uint8_t IAF_GetIAFMode(FaxChannel *c);

void StartFaxModem(FaxChannel *c);
void faxRequestPowerLevel(FaxChannel *c);
void faxStopReceive(FaxChannel *c);
void faxStopTransmit(FaxChannel *c);
void faxReceiveV21Frames(FaxChannel *c, uint16_t level, uint16_t option);
void faxTransmitV21Frames(FaxChannel *c, uint16_t level);
void faxReceiveVxxTransparent(FaxChannel *c, uint16_t modulation, uint16_t level, int longTrain, uint16_t option);
void faxTransmitVxxTransparent(FaxChannel *c, uint16_t modulation, uint16_t level, int tcf, int scanIndex, int coding);
void faxReceiveVxxHDLC(FaxChannel *c, uint16_t modulation, uint16_t level, uint16_t hdlcOption, int16_t *retrain,
                       uint16_t option);
void faxTransmitVxxHDLC(FaxChannel *c, uint16_t modulation, uint16_t level, int16_t *retrain);
void faxModemDelay(FaxChannel *c, uint16_t ms);
void faxUpdateModemLineCnt(FaxChannel *c, uint16_t n);
void faxStartFillBitMode(FaxChannel *c, uint16_t n);
void faxDisableFillBits(FaxChannel *c);
void faxTransmitTestPattern(FaxChannel *c, uint16_t modulation, uint16_t level);
void V34GenCTSCmd(FaxChannel *c, uint16_t value);
void V34HDXTurnOffCurrentModeCmd(FaxChannel *c, uint16_t mode);
void V34CleardownCmd(FaxChannel *c);
void faxT38LogLevel(FaxChannel *c, uint16_t level);

// ---- frame layer --------------------------------------------------------------------
void initChanStruct(FaxChannel *c);
void initCommonChanStruct(void);
void initChanCapabilities(FaxChannel *c);
void faxLog(uint16_t code, FaxChannel *c);
void faxChangeState(uint32_t state, FaxChannel *c);
void faxLogChannel(int channel, uint32_t code);
void faxDumpLogChannel(int channel);
void faxSendLogDump(FaxChannel *c);
uint16_t *PrepAndSendFskBuf(FaxChannel *c, uint16_t *out, const uint8_t *octets, int count, int final, int bit,
                            uint8_t *fif, uint8_t fcf);
int SaveFskData(uint8_t *dst, const uint16_t *words, int max);
// The FIF of a received frame (its octets before the FCS, from the word
// after the FCF) into dst, whose earlier content is cleared; its length,
// at most size.
int faxSaveFif(uint8_t *dst, int size, const uint16_t *fif);
// A received DIS or DTC (frame words) becomes the remote's capabilities.
void faxSetRemoteCapabilities(FaxChannel *c, const uint16_t *frame);
// A received DCS (frame words) into dcsFif, its length by the extension bits.
int faxSaveDcs(FaxChannel *c, uint16_t *frame);
int faxSendHDLCData(FaxChannel *c, int words, uint16_t *buffer);
int faxSendHDLC_Cmd(uint8_t fcf, FaxChannel *c);
int faxGetHDLC_Frame(FaxChannel *c);
int faxFrameTest(uint16_t *words, uint16_t status);
int faxValidFSKFrame(FaxChannel *c, const uint16_t *words);
int faxProcessCmdFrame(FaxChannel *c, uint16_t *words, uint16_t status);
int faxProcessResFrame(FaxChannel *c, uint16_t *words, uint16_t status);
int faxPoint_B(FaxChannel *c);
int faxPoint_C(FaxChannel *c);
int faxReturnToIdle(FaxChannel *c);
int16_t faxHangupT2TimeoutCode(FaxChannel *c);
int faxDoNothing(FaxChannel *c);
// The word of the message in hand at a byte position (media event values).
uint16_t faxEventWord(int byte);

// ---- capability negotiation and training check (T.30 Table 2) ----------------------------
// The speed index 0 to 10 (modem and rate) and its properties.
struct FaxSpeed {
    uint8_t units;     // rate / 2400
    uint8_t family;    // 1 V.27 ter, 2 V.29, 3 V.33, 4 V.17
    uint8_t dcsBits;   // DCS bits 11-14 in FIF octet 1
    int8_t fallback;   // -1: none
    uint16_t tcfThreshold;
};
extern const FaxSpeed faxSpeeds[11];
void faxMakeDIS_FIF(FaxChannel *c);
int faxPrepareDIS_FrameBuf(FaxChannel *c);
int faxPrepareDTC_FrameBuf(FaxChannel *c);
int faxPrepareDCS_FrameBuf(FaxChannel *c);
int faxSetMode(FaxChannel *c);
int faxSetCurrentParams(FaxChannel *c);
int faxCheckDCSLength(const uint8_t *fif, int n);
int faxCheckTCF_Results(FaxChannel *c);
int faxSendTCF_Training(FaxChannel *c);
int faxGetTCF_Training(FaxChannel *c);
// Raw receive data from the media into rxData (512 words).
int faxReceiveData(FaxChannel *c);
int faxSendResponseToTCF(FaxChannel *c);
int faxTrainingComplete(FaxChannel *c);
// The sender's wait for the answer to TCF (a step of the sender's procedure).
int faxTB_ResponseToTCF(FaxChannel *c);

// ---- the sender (T.30 transmitter, phase B to D without ECM) ---------------------------------
int faxTB_CR_yes(FaxChannel *c);
int faxTB_CR_no(FaxChannel *c);
int faxTB_T1_TO(FaxChannel *c);
int faxPoint_A(FaxChannel *c);
int faxPoint_AHoldup(FaxChannel *c);
int faxPoint_ACont(FaxChannel *c);
int faxPoint_A2(FaxChannel *c);
int faxPoint_D(FaxChannel *c);
int faxTB_RR_yes(FaxChannel *c);
int faxTB_RR_no(FaxChannel *c);
int faxPoint_I(FaxChannel *c);
int faxPoint_II(FaxChannel *c);
// Whether another page follows the one going out now: the host said so in
// its last XMIT_EOP, or it has already ended a page after this one (a host
// may hand over a short document's pages before the first is on the line,
// and its last XMIT_EOP then speaks of the last page, not of this one).
bool faxAnotherPage(const FaxChannel *c);
int faxGetResponseToMPS(FaxChannel *c);
int faxGetResponseToEOM(FaxChannel *c);
int faxGetResponseToEOP(FaxChannel *c);
int faxTD_RR_yesMPS(FaxChannel *c);
int faxTD_RR_yesEOM(FaxChannel *c);
int faxTD_RR_yesEOP(FaxChannel *c);
int faxTD_RR_no(FaxChannel *c);
int faxPoint_E(FaxChannel *c);
// The next page's settings (of XMIT_EOP) become the current page's.
void faxStartNextPage(FaxChannel *c);
// ---- the receiver (T.30 receiver, phase B to D without ECM) ---------------------------------
int faxSendDIS(FaxChannel *c);
int faxRB_RR_yes(FaxChannel *c);
int faxRB_RR_no(FaxChannel *c);
int faxRB_DCS_Cont(FaxChannel *c);
int faxRB_CR_no(FaxChannel *c);
int faxPoint_III(FaxChannel *c);
// The post-message command with ECM.
int faxPoint_VII(FaxChannel *c);
// The host's release of a hold-up (states 23 and 24).
int faxT30Continue(FaxChannel *c);

// ---- error correction mode (T.30 Annex A): the sender ------------------------------------
int faxPoint_IV(FaxChannel *c);
int faxPoint_V(FaxChannel *c);
int faxPoint_VI(FaxChannel *c);
int faxSendPPS_XXX(FaxChannel *c);
int faxSendEOR_XXX(FaxChannel *c);
int faxSendCTC(FaxChannel *c);
int faxSendRR(FaxChannel *c);
int faxGetResponseToPPS(FaxChannel *c);
int faxGetResponseToCTC(FaxChannel *c);
int faxGetResponseToEOR(FaxChannel *c);
int faxGetResponseToRR(FaxChannel *c);
int faxTD_RR_yesPPS(FaxChannel *c);
int faxTD_RR_yesCTC(FaxChannel *c);
int faxTD_RR_yesEOR(FaxChannel *c);
int faxTD_RR_yesRR(FaxChannel *c);
int faxTD_RR_noRR(FaxChannel *c);
int faxRR_ResponseReceived(FaxChannel *c);
// No response to PPS, EOR or CTC: the command again, or the call ends.
int faxEcmNoResponse(FaxChannel *c);
// The page's commands in the formatter (page, output format, go); 0 when refused.
int faxFormatterPage(FaxChannel *c);
// The formatter refused them: the call ends.
int faxFormatterRefused(FaxChannel *c);
// ---- error correction mode: the receiver ---------------------------------------------------
int faxCopyQualityOK(FaxChannel *c);
int faxSendPPR(FaxChannel *c);
int faxPoint_VIIIa(FaxChannel *c);
int faxPoint_VIIIb(FaxChannel *c);
int faxPoint_IXa(FaxChannel *c);
int faxPoint_IXb(FaxChannel *c);
int faxGetResponseToRNR(FaxChannel *c);
int faxRD_CR_yesRNR(FaxChannel *c);
int faxRD_CR_noRNR(FaxChannel *c);
// State 60: the formatter still works on the block (RNR each second).
int faxWaitForPageComplete(FaxChannel *c);

// ---- state machine ------------------------------------------------------------------
void faxInitStateTable(FaxStep *table);
int faxRunState(FaxChannel *c);

// ---- steps of the T.30 procedures (the later ones stand in, weak) ---------------------
int faxBeginSend(FaxChannel *c);
int faxBeginReceive(FaxChannel *c);
int faxSendAnswerTone(FaxChannel *c);
// States 48 (CED), 30 (bit error test), 28 and 29 (transcoding), and the
// bit error test's report.
int faxWaitCEDComplete(FaxChannel *c);
int faxBERTReceive(FaxChannel *c);
int faxTranscodeMode(FaxChannel *c);
int faxWaitTCModeDone(FaxChannel *c);
void faxSendTestReport(FaxChannel *c);
int faxV34BeginSend(FaxChannel *c);
int faxV34RxStart(FaxChannel *c);
int faxV34BeginReceive(FaxChannel *c);
int _faxDetectV21(FaxChannel *c);
int faxGetResponseToDIS(FaxChannel *c);
int faxSendCRP_Done(FaxChannel *c);
int faxPoint_F(FaxChannel *c, int arg);
int faxPoint_Fi(FaxChannel *c);
int faxPoint_Fc(FaxChannel *c);
int faxGetFreeBuffer(FaxChannel *c);
int faxGetFreeECMBuffer(FaxChannel *c);
void faxFreeECMBuffer(FaxChannel *c, uint32_t buffer);
void faxRxCountsUpToDate(FaxChannel *c);
uint32_t faxGetDropTime(FaxChannel *c);
int faxDataToModem(FaxChannel *c);
int faxBufferToFormatter(FaxChannel *c);
int V34StartFaxModemCmdPrimary(FaxChannel *c, int receiver);
// ---- V.34 half-duplex fax (T.30 Annex F) --------------------------------------------------------
// The media's rate mask from V34MAX_BIT_RATE (or MAX_BIT_RATE).
uint32_t V34_PrimaryRate(FaxChannel *c);
void V34StartFaxModemCmd(FaxChannel *c, int answering);
void V34StartFaxModemCI(FaxChannel *c, int answering);
// The control channel; with a fall-back asked the rate one step lower first
// (0 when the call ended there, at the lowest rate).
int V34StartFaxModemCmdControl(FaxChannel *c, int answering);
int faxV34PhaseBSetup(FaxChannel *c);
int faxV34RecvImage(FaxChannel *c);
int faxV34Point_Fc(FaxChannel *c);
int faxV34FaxPoint_IV(FaxChannel *c);
int faxV34FaxPoint_V(FaxChannel *c);
// V.34 failed: phase B again over V.21.
int faxV34Fallback(FaxChannel *c);
// The handlers of states 64 to 79 into the table.
void faxV34StateRows(FaxStep *table);
// States 16 and 59: a V.34 event of the page's reception (1 handled).
int faxV34PageEvent(FaxChannel *c);
int faxResetFormatter(FaxChannel *c, int release);
void faxDataToFormatter(FaxChannel *c);
int faxAllocateTovBuffersToFormatter(FaxChannel *c);
int faxProcFFBufXmit(FaxChannel *c, const uint8_t *msg);
// ---- the page data path (the rest of the operations above) ---------------------------------
// Transmit ring slots are named to the formatter by these owner values
// (no packet lies this low), the slot number added.
#define FAX_SLOT_OWNER 0x10000
#define FAX_SLOT_OWNERS 0x10000
int faxGetFreeFrame(FaxChannel *c);
int faxAllocateECMBuffersToFormatter(FaxChannel *c);
// The media filled a receive buffer (the message in hand).
void _faxLDI_IB(FaxChannel *c);
// A transmit buffer the media is done with (non-ECM): its slot may be offered again.
void faxTxSlotDone(FaxChannel *c, uint32_t slot);
// The ring and its window for a new page (nothing offered, nothing sent).
void faxStartTxPage(FaxChannel *c);
// The ECM block was confirmed: the window moves on.
void faxBlockConfirmed(FaxChannel *c);
// Receive buffer b back in freeMap (callers hold FAX_ECM_lock).
void faxMarkBufferFree(FaxChannel *c, uint32_t b);
// Gives the media a receive buffer (without ECM the next in order): 1 given,
// 0 refused by the media, -1 none free.
int faxGiveReceiveBuffer(FaxChannel *c);
// Receiving without ECM: the media gets the buffers it lacked (callFlags
// bit 10) once the formatter has released some.
void faxTopUpReceiveBuffers(FaxChannel *c);
// The receive carrier ended without the media's end mark: the page's data ends there.
void faxEndReceivedStream(FaxChannel *c);
// The ring, the window and the data state as at the start of a call.
void faxInitDataPath(FaxChannel *c);

// ---- the formatter's operations the facility calls --------------------------------------
uint32_t FF_AcquireFFResource(int channel, uint32_t mode);
int FF_ReleaseFFResource(int channel);
int FF_ReleaseFFFontResource(int channel);
int FF_EOSCmd(int channel);
int FF_CheckQFull(int channel, int which);
int FF_CheckQEmpty(int channel, int which);
int FF_SendData(int channel, void *data, uint32_t bits, uint32_t callerValue, intptr_t owner, int freeOnReset);
int FF_ReceiveData(int channel, void *buffer, uint32_t bits, uint32_t callerValue, intptr_t owner, int freeOnReset);
int FF_StripCmd(int channel, int coding, int width, int res, int eolAligned, int bitOrder, int rightMargin,
                int leftMargin, int eofChar, int fontNum, int lineSpacing);
int FF_HeaderCmd(int channel, int selector, int action, const char *text, uint32_t length, int32_t tzOffsetMs);
int FF_GoCmd(int channel, int mode, int fontSlot, int page, int async);
int FF_FormatCmd(int channel, int direction, int badLines, int coding, int width, int res, int eolAligned, int bitOrder,
                 int async);
int FF_PageCmd(int channel, int coding, int width, int res, int eolAligned, int bitOrder, int pageBreak, int pad,
               int imageLimits, int bottomMargin, int topMargin, int minLength, int async);
int FF_EndStream(int channel);
void FF_ResetCmd(int channel, int async);
uint32_t FF_FontMemAvail(void);
// The release-input callback a transmit channel takes instead of its own:
// (formatter channel index, the scheduler's input stream).
typedef void (*FF_ReleaseInputFn)(uint32_t ffIndex, void *stream);
int FF_SetCallback(int channel, FF_ReleaseInputFn callback, uint32_t userWord);

} // extern "C"

#endif
