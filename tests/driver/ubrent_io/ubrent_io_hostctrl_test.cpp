// Host-control requests sent by processes through their access sessions: the
// driver knows which process holds each router session, so a process can
// name only its own sessions (a virtual module's queues belong to the
// process that registered the module).
#include "ubrent_io_fixture.h"

#include "hostctrl_packets.h"

extern "C" {
#include "velr_hostctrl.h"
}

namespace ubrent_io_test {
namespace {

using varnel_test::Bytes;

class HostCtrlOwnerIoTest : public IoTest {
protected:
    // Sends a name-add request from `from` for the session at `target` and
    // returns the status of its answer (0xFFFFFFFF when none came).
    uint32_t NameAdd(const Sess &from, TOVKANOR_ADDRESS target, const char *name)
    {
        Bytes cmds = varnel_test::Request(
            HOST_CTRL_NAME_ADD_REQUEST,
            {varnel_test::TagLong(HOST_CTRL_CONTEXT_ID_PAR, 7), varnel_test::TagAddr(target),
             varnel_test::TagLong(HOST_CTRL_NAME_MODE_PAR, HOST_CTRL_NAME_SHARED_DEF),
             varnel_test::TagText(HOST_CTRL_NAME_PAR, name)});
        const TOVKANOR_ADDRESS hc = gstVELR.mm_stMAHostControl;
        const uint32_t len = 9 + static_cast<uint32_t>(cmds.size());
        const uint8_t header[11] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 0x04,
                                    hc.mm_bFacility,           hc.mm_bChannel,                  hc.mm_bModule,
                                    hc.mm_bMachine,            from.addr.mm_bFacility,          from.addr.mm_bChannel,
                                    from.addr.mm_bModule,      from.addr.mm_bMachine};
        Bytes pkt(sizeof(header) + cmds.size());
        std::memcpy(pkt.data(), header, sizeof(header));
        std::memcpy(pkt.data() + sizeof(header), cmds.data(), cmds.size());
        tovk_send_rcv s = Send(from, pkt);
        EXPECT_EQ(s.err, GDI_STS_OK);
        std::vector<uint8_t> answer;
        tovk_send_rcv r = Receive(from, 1024, &answer);
        if (r.err != GDI_STS_OK)
            return 0xFFFFFFFFu;
        varnel_test::ReadPacket p = varnel_test::Parse(answer);
        if (!p.ok || p.commands.size() != 1)
            return 0xFFFFFFFEu;
        return p.commands[0].Status()[HOST_CTRL_STATUS_PAR];
    }
};

TEST_F(HostCtrlOwnerIoTest, ProcessesNameOnlyTheirOwnSessions)
{
    Open(kDevA);
    Open(kDevB);
    Sess a = Create(kDevA, Addr(0, 0, 0));
    Sess b = Create(kDevB, Addr(0, 0, 0));
    Sess vm = CreateVirtual(kDevB, 6, {{20, 3}});
    ASSERT_NE(Record(vm)->vm_info.mod_handle, nullptr);
    const TOVKANOR_ADDRESS queue = Addr(20, 3, 6, a.addr.mm_bMachine);

    EXPECT_EQ(NameAdd(a, a.addr, "mine"), GDI_STS_OK);
    EXPECT_EQ(NameAdd(a, b.addr, "theirs"), GDI_STS_REQUEST);
    EXPECT_EQ(NameAdd(b, queue, "module.queue"), GDI_STS_OK);
    EXPECT_EQ(NameAdd(a, queue, "stolen.queue"), GDI_STS_REQUEST);

    TOVKANOR_ADDRESS found{};
    EXPECT_EQ(fnGenericVELR_NameFirstGet("mine", &found), GDI_STS_OK);
    EXPECT_TRUE(Same(found, a.addr));
    EXPECT_EQ(fnGenericVELR_NameFirstGet("module.queue", &found), GDI_STS_OK);
    EXPECT_EQ(fnGenericVELR_NameFirstGet("theirs", &found), GDI_STS_NODATA);
    EXPECT_EQ(fnGenericVELR_NameFirstGet("stolen.queue", &found), GDI_STS_NODATA);
}

}  // namespace
}  // namespace ubrent_io_test
