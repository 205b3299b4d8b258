// The formatter's operations as the fax facility calls them, on its own
// task: each builds a command or a data descriptor and hands it to the
// queue layer, which copies it into a queue slot; nothing of the
// formatter's state is touched here.
#include <cstring>

#include "faxfac.h"
#include "ff_channel.h"
#include "ff_misc_coders.h"

namespace {

// Channel 0 is LDI_DEVICE_BASE itself and channel 3 is LDI_DEVICE_BASE + 3; commands, data
// descriptors and queue queries must all use this same number to reach one channel.
uint32_t deviceOf(int channel) { return LDI_DEVICE_BASE + uint32_t(channel); }

// A command of 18 words (2 without parameters) through the input queue
// or, asynchronous, the priority queue.
int sendCmd(int channel, FFCmd &cmd, const void *params, size_t size, bool async)
{
    // At most the size of cmd.params is copied, so a larger parameter struct would lose its tail;
    // a smaller one leaves the rest as the caller zeroed it.
    if (params)
        memcpy(cmd.params, params, size < sizeof cmd.params ? size : sizeof cmd.params);
    // The copy below takes the whole of FFCmd, so that struct must not grow beyond LDI_CMD_WORDS
    // 16-bit words. Words it does not cover stay zero.
    uint16_t w[LDI_CMD_WORDS] = {};
    memcpy(w, &cmd, sizeof cmd);
    // The request points at the local array, which is gone on return, so the queue layer has to
    // copy the words before its call comes back. A count of 2 words sends just the first four
    // bytes of the command.
    LdiCmdRequest r = {deviceOf(channel), w, params ? uint32_t(LDI_CMD_WORDS) : 2u, LDI_COMMAND};
    return async ? LDI_SendCmdAsync(&r) : LDI_SendCmd(&r);
}

// The null parameter pointer is what makes sendCmd choose the short form.
int sendBare(int channel, uint32_t type, bool async)
{
    FFCmd c = {};
    c.type = type;
    return sendCmd(channel, c, nullptr, 0, async);
}

// Host codings to the formatter's: 0 to 4 stay, 5 and 255 native data, 6
// a coding no coder has, anything else MH.
uint32_t mapCoding(int coding)
{
    // For example 3 stays 3, 255 becomes FF_CODING_NATIVE, and both 7 and -1 fall through to MH.
    if (coding >= 0 && coding <= 4)
        return uint32_t(coding);
    if (coding == 5 || coding == 255)
        return FF_CODING_NATIVE;
    if (coding == 6)
        return 8;
    return FF_CODING_MH;
}

// Turns any nonzero host value into exactly 1, so 4 and -1 both arrive as 1.
uint32_t flag(int v) { return v ? 1 : 0; }

// Shared by both data directions: the descriptor is filled in the same way, and only `output`
// decides whether the buffer is sent as input or offered to be filled. The length is in bits, so
// 100 bytes are passed as 800.
int sendDesc(int channel, void *data, uint32_t bits, uint32_t callerValue, intptr_t owner, int freeOnReset,
             bool output)
{
    FFDataDesc d = {};
    d.device = deviceOf(channel);
    d.callerValue = callerValue;
    d.data = static_cast<uint8_t *>(data);
    d.bits = bits;
    d.owner = uintptr_t(owner);
    d.freeOnReset = uint8_t(freeOnReset ? 1 : 0);
    return output ? LDI_ReceiveData(&d) : LDI_SendData(&d);
}

} // namespace

extern "C" {

// Goes through the priority queue, where the font variant below sends the very same command type
// through the input queue.
int FF_ReleaseFFResource(int channel) { return sendBare(channel, FF_CMD_RELEASE, true); }

int FF_ReleaseFFFontResource(int channel) { return sendBare(channel, FF_CMD_RELEASE, false); }

int FF_EOSCmd(int channel) { return sendBare(channel, FF_CMD_EOS, false); }

// Unlike FF_EOSCmd, this builds no command and calls the queue layer directly.
int FF_EndStream(int channel) { return LDI_EndStream(deviceOf(channel)); }

int FF_CheckQFull(int channel, int which) { return LDI_CheckQFull(deviceOf(channel), which); }

int FF_CheckQEmpty(int channel, int which) { return LDI_CheckQEmpty(deviceOf(channel), which); }

int FF_SendData(int channel, void *data, uint32_t bits, uint32_t callerValue, intptr_t owner, int freeOnReset)
{
    return sendDesc(channel, data, bits, callerValue, owner, freeOnReset, false);
}

int FF_ReceiveData(int channel, void *buffer, uint32_t bits, uint32_t callerValue, intptr_t owner, int freeOnReset)
{
    return sendDesc(channel, buffer, bits, callerValue, owner, freeOnReset, true);
}

int FF_FormatCmd(int channel, int direction, int badLineTreat, int coding, int width, int res, int eolAligned,
                 int bitOrder, int async)
{
    FFCmd c = {};
    c.type = FF_CMD_STREAM_FORMAT;
    FFStreamFormatParams p = {};
    p.direction = uint32_t(direction);
    p.coding = mapCoding(coding);
    p.widthCode = uint32_t(width);
    p.resCode = uint32_t(res);
    p.alignEol = flag(eolAligned);
    // Native data gets bit order 1 whatever the caller asked for: coding 5 with bitOrder 0 still
    // sends 1. The test is on the mapped coding, so p.coding has to be set first.
    p.bitOrder = p.coding == FF_CODING_NATIVE ? 1 : flag(bitOrder);
    // Only 1 and 2 pass through; every other value, negative ones included, becomes 0.
    p.badLineTreat = badLineTreat == 2 ? 2 : badLineTreat == 1 ? 1 : 0;
    return sendCmd(channel, c, &p, sizeof p, async != 0);
}

int FF_PageCmd(int channel, int coding, int width, int res, int eolAligned, int bitOrder, int pageBreak, int padding,
               int imageLimits, int bottomMargin, int topMargin, int minLength, int async)
{
    FFCmd c = {};
    c.type = FF_CMD_PAGE_FORMAT;
    FFPageFormatParams p = {};
    p.coding = mapCoding(coding);
    p.widthCode = uint32_t(width);
    p.resCode = uint32_t(res);
    p.alignEol = flag(eolAligned);
    p.bitOrder = p.coding == FF_CODING_NATIVE ? 1 : flag(bitOrder);
    // From here on the fields are 16 bits wide and keep only the low half of each int, so values
    // have to lie within 0 to 65535.
    p.pageBreak = uint16_t(pageBreak);
    p.padding = uint16_t(padding);
    p.imageLimits = uint16_t(imageLimits);
    p.bottomMargin = uint16_t(bottomMargin);
    p.topMargin = uint16_t(topMargin);
    p.minLength = uint16_t(minLength);
    return sendCmd(channel, c, &p, sizeof p, async != 0);
}

int FF_StripCmd(int channel, int coding, int width, int res, int eolAligned, int bitOrder, int rightMargin,
                int leftMargin, int eofChar, int fontNum, int lineSpacing)
{
    FFCmd c = {};
    c.type = FF_CMD_STRIP_FORMAT;
    FFStripFormatParams p = {};
    p.coding = mapCoding(coding);
    p.widthCode = uint32_t(width);
    p.resCode = uint32_t(res);
    p.alignEol = flag(eolAligned);
    p.bitOrder = flag(bitOrder);
    p.rightMargin = uint16_t(rightMargin);
    p.leftMargin = uint16_t(leftMargin);
    p.eotChar = uint16_t(eofChar);
    p.fontNumber = uint16_t(fontNum);
    p.lineSpacing = uint16_t(lineSpacing);
    return sendCmd(channel, c, &p, sizeof p, false);
}

int FF_HeaderCmd(int channel, int selector, int action, const char *text, uint32_t length, int32_t tzOffsetMs)
{
    FFCmd c = {};
    c.type = FF_CMD_HEADER;
    FFHeaderParams p = {};
    // The inner cast drops the upper half before widening, so a negative selector does not fill
    // the high bits: -1 arrives as 65535.
    p.selector = uint32_t(uint16_t(selector));
    p.action = uint32_t(action);
    // Pointer and length are made to agree: if either is empty, both go out as zero. The command
    // carries the address and not the characters, so the text has to stay valid until the
    // formatter has handled the command.
    p.text = length ? text : nullptr;
    p.length = text ? length : 0;
    p.tzOffsetMs = tzOffsetMs;
    return sendCmd(channel, c, &p, sizeof p, false);
}

int FF_GoCmd(int channel, int mode, int fontSlot, int page, int async)
{
    // Slots 0 to 7 and the special value 255 are accepted. Anything else, such as 8 or -1, returns
    // 0 with nothing queued, the same answer as for a full queue.
    if (fontSlot != 255 && (fontSlot < 0 || fontSlot > 7))
        return 0;
    FFCmd c = {};
    c.type = FF_CMD_GO;
    FFGoParams p = {};
    p.mode = uint32_t(mode);
    p.fontSlot = uint8_t(fontSlot);
    p.fontType = 0;
    p.page = uint32_t(page);
    // 0 when the queue did not take the command: the caller must know
    // that the channel was not started.
    return sendCmd(channel, c, &p, sizeof p, async != 0);
}

void FF_ResetCmd(int channel, int async) { sendBare(channel, FF_CMD_RESET, async != 0); }

// The function pointer and its word travel as parameters through the input queue, so a new
// callback is not in force merely because this call has returned.
int FF_SetCallback(int channel, FF_ReleaseInputFn callback, uint32_t userWord)
{
    FFCmd c = {};
    c.type = FF_CMD_CALLBACK;
    FFCallbackParams p = {};
    p.callback = callback;
    p.userWord = userWord;
    return sendCmd(channel, c, &p, sizeof p, false);
}

} // extern "C"
