// The formatter's outer shell: the channel records bound to fax channels,
// the commands that travel through the queues, the scheduler blocks the
// channels own while in use, the task "FF" with its pass and dispatcher,
// the reports to the fax facility and the callbacks that hand buffers back.
#ifndef FF_CHANNEL_H
#define FF_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include "ff_coder.h"
#include "ff_queues.h"
#include "ff_text.h"
#include "oss.h"

extern "C" {

#define FF_NO_CHANNEL 255u
#define FF_FAXTOFF_ENTRIES 123
#define FF_HEADER_TEXT_MAX 1023
#define FF_STAGE_SLOTS 8
#define FF_PAGE_BUFFERS 7

// Command types.
enum FFCmdType : uint32_t {
    FF_CMD_NONE = 0,
    FF_CMD_EOS = 1,
    FF_CMD_STREAM_FORMAT = 2,
    FF_CMD_PAGE_FORMAT = 3,
    FF_CMD_STRIP_FORMAT = 4,
    FF_CMD_HEADER = 5,
    FF_CMD_GO = 6,
    FF_CMD_RESET = 7,
    FF_CMD_RELEASE = 8,
    FF_CMD_CALLBACK = 9,
};

struct FFStreamFormatParams {
    uint32_t direction; // 0 input, else output
    uint32_t coding;
    uint32_t widthCode;
    uint32_t resCode;
    uint32_t alignEol;
    uint32_t bitOrder;
    uint32_t badLineTreat;
};

struct FFPageFormatParams {
    uint32_t coding;
    uint32_t widthCode;
    uint32_t resCode;
    uint32_t alignEol;
    uint32_t bitOrder;
    uint16_t pageBreak;
    uint16_t padding;
    uint16_t imageLimits;
    uint16_t bottomMargin;
    uint16_t topMargin;
    uint16_t minLength;
};

struct FFStripFormatParams {
    uint32_t coding;
    uint32_t widthCode;
    uint32_t resCode;
    uint32_t alignEol;
    uint32_t bitOrder;
    uint16_t rightMargin;
    uint16_t leftMargin;
    uint16_t eotChar;
    uint16_t fontNumber;
    uint16_t lineSpacing;
};

struct FFHeaderParams {
    uint32_t selector; // 0 header, 1 footer
    uint32_t action;
    const char *text;
    uint32_t length;
    int32_t tzOffsetMs;
};

struct FFGoParams {
    uint32_t mode; // 0 receive, 1 transmit, 3 font download
    uint8_t fontSlot;
    uint8_t fontType;
    uint32_t page;
};

struct FFStream;
typedef void (*FFReleaseInputFn)(uint32_t ffIndex, void *stream);

struct FFCallbackParams {
    FFReleaseInputFn callback;
    uint32_t userWord;
};

// A command: its type and parameters, as they are copied into a queue slot
// (the parameters are copied in and out of their records by value).
struct FFCmd {
    uint32_t type;
    uint8_t params[32];
};
static_assert(sizeof(FFCmd) <= LDI_CMD_WORDS * 2, "a command fits a queue slot's words");

// Format words of a stream: coding, bit order, byte-aligned EOL, width
// code, resolution code, one unused word.
struct FFFormat {
    uint32_t coding;
    uint32_t bitOrder;
    uint32_t alignEol;
    uint32_t widthCode;
    uint32_t resCode;
    uint32_t unused;
};

// Text parameters: font number, right and left margins, line spacing,
// end-of-text character, font-change map.
struct FFTextParams {
    uint32_t font;
    uint32_t rightMargin;
    uint32_t leftMargin;
    uint32_t lineSpacing;
    uint32_t eotChar;
    uint32_t fontMap;
};

// What the page planning keeps of a channel's page: margins, minimum
// length, padding and the header and footer texts.
struct FFPagePlan {
    uint32_t page;
    uint32_t pageOffset;
    uint32_t topMargin;
    uint32_t bottomMargin;
    uint32_t topLines;
    uint32_t bottomLines;
    uint32_t minLength; // as commanded, in tenths of an inch
    uint32_t minLines;  // the minimum length in lines of the page being planned
    uint8_t padding;
    uint32_t marks; // internal marks, cleared by every page format
    uint32_t headerHeight;
    uint32_t footerHeight;
    uint32_t bodyLines;
    uint32_t linesBefore;
    int32_t paddingCount;
    uint8_t planFirst;
    uint32_t sectionCount;
    uint32_t lastPlanned;
    uint32_t sections[6];
    uint32_t sectionLimit; // lines of the current section, 0 no limit
    uint32_t section;
    uint32_t headerAction;
    uint32_t footerAction;
    int32_t tzOffsetMs;
    char header[FF_HEADER_TEXT_MAX + 1];
    char footer[FF_HEADER_TEXT_MAX + 1];
    // The text stage's input: a stream over a text buffer record whose data
    // is the expanded header or footer text.
    FFStream textIn;
    FFBuffer textBuf;
    FFTextFormat headerFmt, footerFmt, bodyFmt;
    FFParseResult headerPr, footerPr;
    char headerExp[FF_TEXT_MAX + 1];
    char footerExp[FF_TEXT_MAX + 1];
};

// The scheduler's callbacks, by role.
struct FFCallbacks {
    int (*getInput)(uint32_t ffIndex, FFStream *stream);
    int (*getOutput)(uint32_t ffIndex, FFStream *stream);
    void (*releaseInput)(uint32_t ffIndex, void *stream);
    void (*releaseOutput)(uint32_t ffIndex, FFStream *stream, uint32_t final, uint32_t s1, uint32_t s2, uint32_t s3,
                          const uint16_t *histogram, uint32_t s5);
    void (*fontDone)(uint32_t ffIndex, uint32_t result, uint32_t freeKb, uint32_t queue);
    void (*abort)(uint32_t ffIndex, uint32_t reason, uint32_t queue);
    void (*coderStatus)(uint32_t ffIndex, uint32_t queue, uint32_t side, uint32_t bytes, uint32_t lines,
                        uint32_t buffers);
};

// One stage of a chain: the coder it runs, the block the coder reads and
// writes, the coder's state area, which of its stream buffers the
// scheduler gives back for it, and the slot of the stage after it (the
// stages of a plan form a ring).
struct FFStage {
    const FFCoder *coder;
    FFCoderBlock blk;
    alignas(16) uint8_t state[FF_CODER_STATE_SIZE];
    uint8_t ownsIn;
    uint8_t ownsOut;
    uint32_t next;
};

// Scheduler results.
enum FFSchedResult : int {
    FF_SCHED_NO_INPUT = 0,
    FF_SCHED_NO_OUTPUT = 1,
    FF_SCHED_FLUSHED = 2,
    FF_SCHED_PAGE_DONE = 3,
    FF_SCHED_SECTION_DONE = 4,
    FF_SCHED_YIELD = 5,
    FF_SCHED_ABORTED = 6,
};

// A scheduler block: one per board channel, attached to a channel while
// it is in use. The stages and the chain are run by the scheduler.
struct FFScheduler {
    FFReportContext report; // formatter channel index and fax facility queue
    uint32_t mode;
    uint8_t needInput;
    uint8_t needOutput;
    uint8_t replicaPending;
    uint32_t fontState;
    uint32_t fontSlot;
    FFTextParams text;
    FFCallbacks cb;
    uint32_t replacedMask;
    FFStream extIn;
    FFStream extOut;
    FFBuffer extInBuf;
    FFBuffer extOutBuf;
    FFBuffer buffers[FF_PAGE_BUFFERS];
    FFBuffer *pool;
    // The chain.
    FFStage stages[FF_STAGE_SLOTS];
    uint32_t stageCount;
    uint32_t current;
    uint32_t first;
    uint32_t replicaStage;
    FFStream streams[7];
    uint8_t inputAllowed;
    // Lines produced by stage 0 and accepted by stage 1, on the page and
    // in the current section.
    uint32_t pageProduced, pageAccepted, secProduced, secAccepted;
    uint32_t needInputCount, outputFullCount;
    // The source stage's bad-line figures as of its last input buffer, and
    // its burst histogram as of the end of a received page.
    uint32_t snapBadLines, snapLongest, snapCurBurst;
    uint16_t snapHistogram[49];
    // Page buffers hold 16- or 32-bit run units.
    alignas(16) uint8_t data[FF_PAGE_BUFFERS][FF_PAGE_BUFFER_BYTES];
    FFScheduler *nextFree;
};

// Puts a stage into a slot of the chain (its coder's state and counters
// are left as they are).
void FFSchedulerSetStage(FFScheduler *s, uint32_t slot, const FFCoder *coder, FFStream *in, FFStream *out,
                         uint8_t ownsIn, uint8_t ownsOut, uint32_t next, uint32_t badLineTreat);
// Runs the chain until it must wait or has finished something; answers an
// FFSchedResult.
int FFSchedulerProcess(FFScheduler *s, int flush, int final, uint32_t sectionLimit);
// Drives a font download: feeds each input buffer to the font manager
// (answers 5, or 0 without input); with `end` set reports the result
// through the font-done callback and answers 2.
int FFSchedulerDownloadFont(FFScheduler *s, int end);

// The formatter channel record.
struct FFChannel {
    uint32_t state; // 0 idle, 1 running, 2 ready, 3 waiting for data, 4 plan failed
    uint32_t pagePhase;
    uint32_t stripState;
    uint8_t planNeeded;
    // The end of stream came before the page was planned (no data at all):
    // applied to the chains of the page that read the input.
    uint8_t endedBeforeData;
    uint32_t index;
    uint32_t faxChannel;
    uint32_t reportLevel;
    uint32_t badLineTreat;
    FFScheduler *sched;
    FFPagePlan plan;
    void (*headerSet)(uint32_t ffIndex, uint32_t queue);
    FFFormat inFormat;
    FFFormat outFormat;
    FFTextParams text;
    uint32_t mode;
    uint32_t page;
    FFChannel *nextFree;
};

// The fax facility as the formatter reaches it: the two release callbacks
// and its message queue, filled at start (tests put recorders here).
struct FFFacilityOps {
    void (*releaseInput)(int faxChannel, intptr_t owner, int freeOnReset);
    void (*releaseOutput)(int faxChannel, uint8_t *owner, uint32_t freeOnReset, uint32_t bits, uint8_t final,
                          int16_t s1, uint16_t s2, uint16_t s3, const uint16_t *histogram, uint16_t s5);
    OSS_QueueId queue;
};
extern FFFacilityOps g_ffFacility;

// Written under the resource lock, read by the formatter task without it.
extern std::atomic<uint8_t> FaxToFF[FF_FAXTOFF_ENTRIES];

// Channel records and scheduler blocks (the start stages call these).
int FFChannelRecordsInit(uint32_t count);
int FFChannelModInit(uint32_t count);
FFChannel *FFChannelOf(uint32_t ffIndex);
uint32_t FFChannelCount(void);
int FFChannelInit(FFChannel *ch, uint32_t ffIndex, const FFCallbacks *cb,
                  void (*headerSet)(uint32_t ffIndex, uint32_t queue), uint32_t queue);
void FFChannelSetState(FFChannel *ch, uint32_t state);
void FFSchedulerInit(FFScheduler *s, uint32_t ffIndex, const FFCallbacks *cb, uint32_t queue);
uint32_t FFChannelGetBadLineTreat(uint32_t ffIndex);
void _ReleaseFFResource(FFChannel *ch);

// Channel command handlers.
void FFChannelEos(FFChannel *ch);
void FFChannelSetStreamFormat(FFChannel *ch, const FFStreamFormatParams *p);
void FFChannelSetPageFormat(FFChannel *ch, const FFPageFormatParams *p);
void FFChannelSetStripFormat(FFChannel *ch, const FFStripFormatParams *p);
void FFChannelSetHeader(FFChannel *ch, const FFHeaderParams *p, uint32_t queue);
void FFChannelGo(FFChannel *ch, const FFGoParams *p);
void FFChannelSetCallback(FFChannel *ch, const FFCallbackParams *p);
void FFChannelContinue(FFChannel *ch, int inputIsData);

// Page planning: the sections of a page and the chain of each.
enum FFSection : uint32_t {
    FF_SEC_TOP = 0,
    FF_SEC_HEADER = 1,
    FF_SEC_BODY = 2,
    FF_SEC_FOOTER = 3,
    FF_SEC_BOTTOM = 4,
    FF_SEC_PADDING = 5,
};
uint32_t FFScaleMargin(uint32_t resCode, uint32_t margin);
uint32_t FFScalePadding(uint32_t resCode, uint32_t length);
void FFPageInit(FFPagePlan *plan);
bool FFPagePlanTransmit(FFChannel *ch, int newPage);
bool FFPagePlanReceive(FFChannel *ch, int newPage);

// The task and its pass.
// Set by every coder call, cleared by a pass; read by the producers.
extern std::atomic<uint8_t> g_ffWorking;
int FFChannelPass(void);
void ffProcessCommand(const FFCmd *cmd, uint32_t faxChannel, uint32_t queue, int priority);
void faxFormat(void *arg);
// Sends a report (source 4) of a kind and up to four arguments; one the
// queue refuses is kept and sent again at the next pass, in order.
void FFReport(uint32_t queue, uint32_t faxChannel, uint32_t kind, const uint16_t *args, int count);
// Reports still waiting for room in the fax facility's queue.
uint32_t FFReportsPending(void);
void FFReportsFlush(void);

// The formatter's own callbacks (the set every scheduler block gets).
int GetInputDataCb(uint32_t ffIndex, FFStream *stream);
int GetOutputDataCb(uint32_t ffIndex, FFStream *stream);
void ReleaseInputDataCb(uint32_t ffIndex, void *stream);
void ReleaseOutputDataCb(uint32_t ffIndex, FFStream *stream, uint32_t final, uint32_t s1, uint32_t s2, uint32_t s3,
                         const uint16_t *histogram, uint32_t s5);
void FontDownloadCompleteCb(uint32_t ffIndex, uint32_t result, uint32_t freeKb, uint32_t queue);
void AbortCb(uint32_t ffIndex, uint32_t reason, uint32_t queue);
void HeaderCb(uint32_t ffIndex, uint32_t queue);
void CoderStatusCb(uint32_t ffIndex, uint32_t queue, uint32_t side, uint32_t bytes, uint32_t lines,
                   uint32_t buffers);

// Queues, scheduler blocks, channel records and the coder table for a
// board of `channels` channels, reporting to `facilityQueue`, without the
// task (the start's second stage adds the task; tests run passes).
int FFShellInit(uint32_t channels, OSS_QueueId facilityQueue);

// Start stages.
int faxFormat_InitStart(void);
int faxFormat_InitFinish(void);
void faxFormat_SetChannels(int channels);

} // extern "C"

#endif
