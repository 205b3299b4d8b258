#include "hostctrl_fixture.h"

#include <cstdio>

namespace hostctrl_test {

namespace {

void ResetType(OBJECT_TYPE *t)
{
    t->mm_pstObjectTypeInDriverMemory = nullptr;
    t->mm_pstObjectTypeMemoryPool = nullptr;
    t->mm_uObjectsCurrent = t->mm_uObjectsTotal = t->mm_uObjectsCurrentHWM = t->mm_uObjectsNotUsingMemory = 0;
}

void Console(int, const char *text, void *)
{
    if (std::strstr(text, "for free not found in list") == nullptr)
        std::fputs(text, stderr);
}

// Bounded reader of the answers; a fault marks the packet not ok.
struct Reader {
    const uint8_t *p;
    const uint8_t *end;
    bool ok = true;

    uint32_t Byte()
    {
        if (p >= end) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    uint32_t Ext()
    {
        uint32_t b0 = Byte();
        if (!(b0 & 0x80))
            return b0;
        uint32_t b1 = Byte();
        return (b0 & 0x7F) | ((b1 & 0x7F) << 7);
    }
};

std::vector<ReadTag> ReadTags(const uint8_t *p, const uint8_t *end, bool &ok)
{
    std::vector<ReadTag> tags;
    while (ok && p < end) {
        Reader r{p, end};
        uint32_t len = r.Ext();
        if (!r.ok || len > static_cast<uint32_t>(end - r.p)) {
            ok = false;
            break;
        }
        const uint8_t *next = r.p + len;
        Reader t{r.p, next};
        ReadTag tag;
        tag.id = t.Ext();
        tag.type = t.Ext();
        if (!t.ok) {
            ok = false;
            break;
        }
        if ((tag.type & 3) == 3)
            tag.items = ReadTags(t.p, next, ok);
        else
            tag.data.assign(t.p, next);
        tags.push_back(tag);
        p = next;
    }
    return tags;
}

}  // namespace

Bytes ExtByte(uint32_t v)
{
    if (v < 0x80)
        return {static_cast<uint8_t>(v)};
    return {static_cast<uint8_t>((v & 0x7F) | 0x80), static_cast<uint8_t>((v >> 7) & 0x7F)};
}

Bytes Cat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes Tag(uint32_t id, uint32_t type, const Bytes &data)
{
    Bytes inner = Cat({ExtByte(id), ExtByte(type), data});
    return Cat({ExtByte(static_cast<uint32_t>(inner.size())), inner});
}

Bytes TagLong(uint32_t id, uint32_t v)
{
    return Tag(id, 2, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24)});
}

Bytes TagAddr(TOVKANOR_ADDRESS a, uint32_t type)
{
    return Tag(HOST_CTRL_SESSION_ADDRESS_PAR, type, {a.mm_bFacility, a.mm_bChannel, a.mm_bModule, a.mm_bMachine});
}

Bytes TagText(uint32_t id, const std::string &text, bool withNul)
{
    Bytes data(text.begin(), text.end());
    if (withNul)
        data.push_back(0);
    return Tag(id, 0x10, data);
}

Bytes Command(uint32_t verb, const Bytes &body)
{
    uint32_t len = static_cast<uint32_t>(body.size()) + 1;
    return Cat({{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(verb)}, body});
}

Bytes Request(uint32_t code, const std::vector<Bytes> &tags)
{
    return Command(GDI_TOVK_VERB_REQUEST, Cat({ExtByte(code), Cat(tags)}));
}

uint32_t ReadTag::U32() const
{
    uint32_t v = 0;
    for (size_t i = 0; i < data.size() && i < 4; i++)
        v |= static_cast<uint32_t>(data[i]) << (8 * i);
    return v;
}

const ReadTag *ReadCommand::Find(uint32_t id) const
{
    for (const ReadTag &t : tags)
        if (t.id == id)
            return &t;
    return nullptr;
}

std::map<uint32_t, uint32_t> ReadCommand::Status() const
{
    std::map<uint32_t, uint32_t> m;
    const ReadTag *l = Find(HOST_CTRL_STATUS_LIST_PAR);
    if (l)
        for (const ReadTag &t : l->items)
            m[t.id] = t.U32();
    return m;
}

ReadPacket Parse(const Bytes &b)
{
    ReadPacket out;
    out.raw = b;
    if (b.size() < 11)
        return out;
    uint32_t len = b[0] | (b[1] << 8);
    if (len + 2 != b.size())
        return out;
    out.flags = b[2];
    std::memcpy(&out.dest, &b[3], 4);
    std::memcpy(&out.reply, &b[7], 4);
    const uint8_t *p = b.data() + 11, *end = b.data() + b.size();
    bool ok = true;
    while (ok && p < end) {
        if (end - p < 3) {
            ok = false;
            break;
        }
        uint32_t clen = p[0] | (p[1] << 8);
        const uint8_t *cend = p + 2 + clen;
        if (clen < 1 || cend > end) {
            ok = false;
            break;
        }
        Reader r{p + 2, cend};
        ReadCommand c;
        c.verb = r.Byte();
        c.code = r.Ext();
        ok = r.ok;
        if (ok)
            c.tags = ReadTags(r.p, cend, ok);
        out.commands.push_back(c);
        p = cend;
    }
    out.ok = ok;
    return out;
}

void HostCtrlTest::SetUp()
{
    ASSERT_EQ(kerndep_user_hz_set(1000), GDI_STS_OK);
    kerndep_user_clock_manual();
    kerndep_user_ticks_set(1000);
    ASSERT_EQ(kerndep_init(), GDI_STS_OK);
    kerndep_user_console_set(Console, nullptr);
    DRO_VAK_HISTORY_CONFIG hc{1, 256 * 1024, 4, 4, 0};
    ASSERT_EQ(DRO_VAK_HistoryInit(&hc), GDI_STS_OK);
    std::memset(&gstUTL, 0, sizeof(gstUTL));
    std::memset(&gstListSystemCB, 0, sizeof(gstListSystemCB));
    std::memset(&gstUTLConfig, 0, sizeof(gstUTLConfig));
    std::memset(&gstBufferPoolsCB, 0, sizeof(gstBufferPoolsCB));
    std::memset(&gstUTLRequestServices, 0, sizeof(gstUTLRequestServices));
    std::memset(&gstVELRConfig, 0, sizeof(gstVELRConfig));
    std::memset(&gstVELRHooks, 0, sizeof(gstVELRHooks));
    std::memset(&gstVELRHostControl, 0, sizeof(gstVELRHostControl));
    for (OBJECT_TYPE *t :
         {&gobMemoryPool, &gobMemRequestPending, &gobBufferPool, &gobTovkPacketSegment, &gobCommandContext,
          &gobTagListContext, &gobMsgBuildContext, &gobTovPktRequestCBLink, &gobSession, &gobModule, &gobFacility,
          &gobModuleReserved, &gobMsgRequestPending, &gobMsgRequestCBPending, &gobMemRequestCBPending,
          &gobTimerRequestPending, &gobCallbackContext, &gobCallbackMultiRequestContext, &gobConfigRequestPending})
        ResetType(t);
    // The host-control types are left as the previous test's start left
    // them: their init must recognise registrations of a released memory.
    gstUTLConfig.tovk_lnode_init = 4096;
    gstUTLConfig.tovk_lnode_alloc_unit = 256;
    gstUTLConfig.tovk_lnode_init_max = 10000000;
    gstUTLConfig.pkt_version = 1;
    gstVELRConfig.pkt_version = 1;
    region_ = kerndep_vmalloc(kRegion);
    ASSERT_NE(region_, nullptr);
    gstUTL.mm_pvMemoryReg = region_;
    gstUTL.mm_uMemoryRegNeeded = kRegion;
    gstUTL.mm_uMemoryRegSizeMax = 0x7FFFFFFF;
    gstUTL.mm_uMemoryRegSizeSecondaryAlloc = 1u << 20;
    gstUTL.mm_uMemDeclared = 1;
    ASSERT_EQ(DRO_VAK_MemDeclare(), GDI_STS_OK);
    DRO_VAK_ObjectRecordFillInit();
    ASSERT_EQ(DRO_VAK_RuntimeTypesRegister(), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ListCreate(&gstBufferPoolsCB.mm_pstListBufferPools), GDI_STS_OK);
    started_ = true;
    ASSERT_EQ(GDI_SYS_VELR_InitSoftware(), GDI_STS_OK);
    ASSERT_EQ(fnVELR_HostControlInit(), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferPoolCreate(&pool_, nullptr, 2000000, 32, 2000, 8, 0, nullptr, nullptr), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferPoolCreate(&hcPool_, nullptr, 200000, 32, 2000, 8, 0, nullptr, nullptr), GDI_STS_OK);
    if (!makeHostSession_)
        return;
    gstVELR.mm_pstBufferPoolHostControl = hcPool_;
    gstVELR.mm_stMAHostControl = hcAddr_;
    // Until module discovery makes it, the host-control session is made
    // here, with the handler the router's hook names.
    TOVKANOR_ADDRESS got{};
    GDI_STS reason = GDI_STS_OK;
    ASSERT_EQ(GDI_APL_VELR_DatagramSessionCreate(&hc_, &hcAddr_, &got, gstVELRHooks.mm_pfnHostControlOnMsgAvailable,
                                                 nullptr, nullptr, nullptr, &reason),
              GDI_STS_OK);
    ASSERT_TRUE(Same(got, hcAddr_));
}

void HostCtrlTest::TearDown()
{
    if (!started_)
        return;
    started_ = false;
    EXPECT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
    DRO_VAK_MemRelease();
    kerndep_vfree(region_);
    region_ = nullptr;
    DRO_VAK_HistoryTerm();
    kerndep_user_console_set(nullptr, nullptr);
    kerndep_term();
    kerndep_user_clock_real();
}

dstSession *HostCtrlTest::Session(TOVKANOR_ADDRESS a)
{
    dstSession *s = nullptr;
    TOVKANOR_ADDRESS got{};
    GDI_STS reason = GDI_STS_OK;
    EXPECT_EQ(GDI_APL_VELR_DatagramSessionCreate(&s, &a, &got, nullptr, nullptr, nullptr, nullptr, &reason),
              GDI_STS_OK);
    if (s) {
        EXPECT_EQ(fnGeneric_VELR_SessionBufferPoolSet(s, pool_), GDI_STS_OK);
    }
    return s;
}

Bytes HostCtrlTest::Packet(TOVKANOR_ADDRESS reply, const Bytes &commands) const
{
    uint32_t len = 9 + static_cast<uint32_t>(commands.size());
    Bytes b = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 0x04};
    b.insert(b.end(), {hcAddr_.mm_bFacility, hcAddr_.mm_bChannel, hcAddr_.mm_bModule, hcAddr_.mm_bMachine});
    b.insert(b.end(), {reply.mm_bFacility, reply.mm_bChannel, reply.mm_bModule, reply.mm_bMachine});
    b.insert(b.end(), commands.begin(), commands.end());
    return b;
}

GDI_STS HostCtrlTest::Send(TOVKANOR_ADDRESS reply, const Bytes &commands)
{
    Bytes b = Packet(reply, commands);
    GDI_MESSAGE *m = nullptr;
    void *pkt = nullptr;
    GDI_STS sts = DRO_VAK_TovPktAlloc(pool_, &m, &pkt, nullptr, static_cast<uint32_t>(b.size()));
    if (sts != GDI_STS_OK)
        return sts;
    std::memcpy(pkt, b.data(), b.size());
    sts = GDI_APL_VELR_MsgSend(m);
    if (sts != GDI_STS_OK)
        DRO_VAK_BufferFree(m);
    return sts;
}

void HostCtrlTest::Inject(const Bytes &packet)
{
    GDI_MESSAGE *m = nullptr;
    void *pkt = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(pool_, &m, &pkt, nullptr, static_cast<uint32_t>(packet.size())), GDI_STS_OK);
    std::memcpy(pkt, packet.data(), packet.size());
    GDI_SYS_LockAll();
    EXPECT_EQ(DRO_VAK_MsgQueueMsgPut(hc_->mm_pstMsgQOut, m), GDI_STS_OK);
    fnVELR_OnMsgAvailableHostControl(hc_);
    GDI_SYS_UnlockAll();
}

ReadPacket HostCtrlTest::Receive(dstSession *s)
{
    GDI_MESSAGE *m = nullptr;
    if (GDI_APL_VELR_MsgReceive(s, &m, nullptr) != GDI_STS_OK || m == nullptr)
        return ReadPacket{};
    void *pkt = nullptr;
    uint32_t size = 0;
    Bytes b;
    if (DRO_VAK_TovPktLocate(m, &pkt, nullptr, &size) == GDI_STS_OK)
        b.assign(static_cast<uint8_t *>(pkt), static_cast<uint8_t *>(pkt) + size);
    DRO_VAK_BufferFree(m);
    return Parse(b);
}

uint32_t HostCtrlTest::Queued(dstSession *s)
{
    uint32_t avail = 0, held = 0, state = 0;
    fnGenericVELR_MsgQuery(s, &avail, &held, &state);
    return avail + held;
}

std::vector<std::string> HostCtrlTest::HistoryTexts(uint32_t module, uint32_t channel)
{
    // Records: u16 length, u32 time, u32 entry, code, u8 text length, text
    // with its NUL, u16 packet length, packet.
    const uint8_t *ring = nullptr;
    uint32_t start = 0, end = 0;
    std::vector<std::string> texts;
    GDI_SYS_LockAll();
    uint32_t size = DRO_VAK_HistoryBufGet(&ring, module, channel, &start, &end);
    std::vector<uint8_t> b(size);
    uint32_t n = size ? DRO_VAK_HistoryRingCopy(ring, size, start, end, b.data()) : 0;
    GDI_SYS_UnlockAll();
    uint32_t pos = 0;
    while (pos + 12 <= n) {
        uint32_t length = b[pos] | (b[pos + 1] << 8);
        if (length < 10 || pos + 2 + length > n)
            break;
        uint32_t textLen = b[pos + 11];
        if (textLen)
            texts.emplace_back(reinterpret_cast<const char *>(&b[pos + 12]), textLen - 1);
        pos += 2 + length;
    }
    return texts;
}

std::string HostCtrlTest::History(uint32_t module, uint32_t channel)
{
    std::string out;
    for (const std::string &t : HistoryTexts(module, channel))
        out += t + "\n";
    return out;
}

}  // namespace hostctrl_test
