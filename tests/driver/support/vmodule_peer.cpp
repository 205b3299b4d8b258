/*
 * Plays a module towards the router: Attach has it discovered, the Admin functions encode tags and
 * commands, and Send wraps them in a packet to the router's admin address. Traffic from the router
 * arrives through OnMsgAvailable, which lets Take copy packets into received_, where AdminReceived
 * searches them. Attach comes first, since sending needs its pool and the module's admin address.
 * ConfigurationAnswer does the sending half for a module that is passed in.
 */
#include "vmodule_peer.h"

#include <algorithm>
#include <cstring>

namespace varnel_test {

namespace {

void PutExtByte(Bytes &b, uint32_t v)
{
    if (v < 0x80) {
        b.push_back(static_cast<uint8_t>(v));
    } else {
        b.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
        b.push_back(static_cast<uint8_t>((v >> 7) & 0x7F));
    }
}

}  // namespace

// The id is an ext-byte of one or two bytes, while the type is written as a single raw byte. The
// length in front covers id, type and data.
Bytes AdminTag(uint32_t id, uint8_t type, const Bytes &data)
{
    Bytes inner;
    PutExtByte(inner, id);
    inner.push_back(type);
    inner.insert(inner.end(), data.begin(), data.end());
    Bytes t;
    PutExtByte(t, static_cast<uint32_t>(inner.size()));
    t.insert(t.end(), inner.begin(), inner.end());
    return t;
}

// Little-endian and cut to size bytes: 0x1234 with size 2 gives 34 12. A size other than 4 or 2
// gets the byte class, so pass only 1, 2 or 4.
Bytes AdminIntTag(uint32_t id, uint32_t value, int size)
{
    Bytes d;
    for (int i = 0; i < size; i++)
        d.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return AdminTag(id, size == 4 ? TOVK_TAG_CLASS_LONG : size == 2 ? TOVK_TAG_CLASS_SHORT : TOVK_TAG_CLASS_BYTE, d);
}

Bytes AdminAddrTag(uint32_t id, TOVKANOR_ADDRESS a, uint8_t type)
{
    Bytes d(4);
    std::memcpy(d.data(), &a, 4);
    return AdminTag(id, type, d);
}

// No terminating zero is added, unlike TagText's default.
Bytes AdminTextTag(uint32_t id, const std::string &text)
{
    return AdminTag(id, TOVK_TAG_UNIT_CHAR, Bytes(text.begin(), text.end()));
}

Bytes AdminList(uint32_t id, const std::vector<Bytes> &items)
{
    return AdminTag(id, TOVK_TAG_CLASS_LIST, Cat(items));
}

// The code becomes the first body byte, ahead of the tags, where PeerPacket's code is compared
// later on.
static AdminCommand CodeCommand(uint8_t verb, uint8_t code, const Bytes &tags)
{
    AdminCommand c{verb, Bytes(1 + tags.size())};
    c.body[0] = code;
    std::copy(tags.begin(), tags.end(), c.body.begin() + 1);
    return c;
}

AdminCommand AdminEvent(uint8_t event, const Bytes &tags)
{
    return CodeCommand(GDI_TOVK_VERB_EVENT, event, tags);
}

AdminCommand AdminRequest(uint8_t request, const Bytes &tags)
{
    return CodeCommand(GDI_TOVK_VERB_REQUEST, request, tags);
}

Bytes AdminPacket(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, const std::vector<AdminCommand> &commands, bool high)
{
    // Room for length (2), flags (1), destination (4) and reply address (4); the length is filled
    // in last, once the commands are known.
    Bytes b(11, 0);
    b[2] = static_cast<uint8_t>(0x04 | (high ? 0x40 : 0));
    std::memcpy(&b[3], &dest, 4);
    std::memcpy(&b[7], &reply, 4);
    for (const AdminCommand &c : commands) {
        // Counts the verb and body. With a 3-byte body this is 4, the whole packet has 17 bytes
        // and its length field says 15.
        uint32_t len = 1 + static_cast<uint32_t>(c.body.size());
        b.push_back(static_cast<uint8_t>(len));
        b.push_back(static_cast<uint8_t>(len >> 8));
        b.push_back(c.verb);
        b.insert(b.end(), c.body.begin(), c.body.end());
    }
    uint32_t length = static_cast<uint32_t>(b.size()) - 2;
    b[0] = static_cast<uint8_t>(length);
    b[1] = static_cast<uint8_t>(length >> 8);
    return b;
}

// A zero qmap is left out. The channel bounds go in as a pair when either is nonzero; range forces
// them in, which is the way to state the range 0 to 0.
Bytes AddressInfo(TOVKANOR_ADDRESS a, uint32_t qmap, uint32_t low, uint32_t high, bool range)
{
    std::vector<Bytes> items{AdminAddrTag(ADMIN_SUPPORTED_ADDRESS_PAR, a)};
    if (qmap)
        items.push_back(AdminIntTag(ADMIN_QMAP_PAR, qmap, 1));
    if (range || low || high) {
        items.push_back(AdminIntTag(ADMIN_CHAN_LOW_PAR, low, 1));
        items.push_back(AdminIntTag(ADMIN_CHAN_HIGH_PAR, high, 1));
    }
    return AdminList(ADMIN_ADDRESS_INFO_PAR, items);
}

// A negative count leaves its tag out, while zero is sent as a real value. Packets are cut to 16
// bits.
Bytes CreditInfo(TOVKANOR_ADDRESS a, int64_t bytes, int64_t packets)
{
    std::vector<Bytes> items{AdminAddrTag(ADMIN_SUPPORTED_ADDRESS_PAR, a)};
    if (bytes >= 0)
        items.push_back(AdminIntTag(ADMIN_FREE_BYTES_PAR, static_cast<uint32_t>(bytes), 4));
    if (packets >= 0)
        items.push_back(AdminIntTag(ADMIN_FREE_PACKETS_PAR, static_cast<uint32_t>(packets), 2));
    return AdminList(ADMIN_CREDIT_INFO_PAR, items);
}

// ---- the peer ----

GDI_STS VirtualModulePeer::Attach(PBUFFER_POOL pool, uint32_t requested, bool isVirtual)
{
    TOVKANOR_ADDRESS a{};
    // A peer holds one module at a time, so an earlier one is given up before the new discovery.
    Detach();
    pool_ = pool;
    if (requested) {
        GDI_STS r = fnGeneric_VELR_ModuleNumberReserve(requested);
        // A number that is already reserved is as good as a fresh reservation.
        if (r != GDI_STS_OK && r != GDI_STS_ALREADY_DONE)
            return r;
    }
    // The peer is passed as instance value so that OnMsgAvailable and LiveModule can find it again
    // in the session and the module.
    GDI_STS sts = fnGenericVELR_ModuleDiscovered(&a, pool, OnMsgAvailable, nullptr, nullptr, this, this, &module_,
                                                 requested, isVirtual ? 1 : 0);
    // Saved while the module object is readable; Detach needs the number when the object may
    // already be gone.
    if (module_ != nullptr)
        number_ = Number();
    return sts;
}

namespace {

// The router's module of that number when it is still this peer's: the
// router may have been stopped since (its module list is gone with its
// objects), or the module destroyed and the number given to another.
dstModule *LiveModule(uint8_t number, const dstModule *mine, const void *peer)
{
    dstModule *m = nullptr;
    if (gstVELR.mm_pstListModules == nullptr ||
        fnGeneric_VELR_ModuleHandleFromNumberGet(number, &m) != GDI_STS_OK)
        return nullptr;
    // The handle alone is not enough, as a new module could occupy the same address; its instance
    // value must name this peer too.
    return m == mine && m->mm_pvInstanceValueModule == peer ? m : nullptr;
}

}  // namespace

void VirtualModulePeer::Detach()
{
    if (module_ == nullptr)
        return;
    // Held across lookup and destruction so that the module cannot change in between.
    GDI_SYS_LockAll();
    if (LiveModule(number_, module_, this) != nullptr &&
        fnGeneric_VELR_ModuleDestroy(number_) != GDI_STS_OK) {
        // Before the module discovery the router destroys no module by
        // number; its termination destroys the object itself, as here.
        if (dstModule *m = LiveModule(number_, module_, this))
            DRO_VAK_ObjectDestroy(m);
    }
    // Cleared whatever happened above, so a second Detach does nothing.
    module_ = nullptr;
    GDI_SYS_UnlockAll();
}

TOVKANOR_ADDRESS VirtualModulePeer::Admin() const
{
    return module_ ? module_->mm_stAdminAdr : TOVKANOR_ADDRESS{};
}

uint8_t VirtualModulePeer::Number() const
{
    return static_cast<uint8_t>(Admin().mm_bModule & M_ADDR_MASK);
}

GDI_STS VirtualModulePeer::SendBytes(const Bytes &packet)
{
    GDI_MESSAGE *m = PacketMessage(pool_, packet);
    if (m == nullptr)
        return GDI_STS_RESOURCES;
    GDI_STS sts = GDI_PHY_VELR_MsgSend(m);
    // On failure the buffer is still ours to free; after success it must not be touched here.
    if (sts != GDI_STS_OK)
        DRO_VAK_BufferFree(m);
    return sts;
}

// Without a reply address the peer's own admin address is used, which is all zero when not
// attached.
GDI_STS VirtualModulePeer::Send(const std::vector<AdminCommand> &commands, const TOVKANOR_ADDRESS *reply, bool high)
{
    return SendBytes(AdminPacket(gstVELR.mm_stMAAdmin, reply ? *reply : Admin(), commands, high));
}

// The address infos are wrapped in one list; more must hold complete encoded tags, which follow
// that list.
GDI_STS VirtualModulePeer::Configure(const std::vector<Bytes> &addressInfos, const Bytes &more)
{
    Bytes tags = AdminList(ADMIN_SUPPORT_ADDRESSES_PAR, addressInfos);
    tags.insert(tags.end(), more.begin(), more.end());
    return Send({AdminEvent(ADMIN_CONFIGURATION_INFO_EVENT, tags)});
}

GDI_STS VirtualModulePeer::Credits(const std::vector<Bytes> &creditInfos)
{
    // Unlike the address infos, credit infos follow the event code directly, with no list around
    // them.
    return Send({AdminEvent(ADMIN_FLOW_CONTROL_STATUS_EVENT, Cat(creditInfos))});
}

GDI_STS VirtualModulePeer::Register(TOVKANOR_ADDRESS host, uint32_t qmap)
{
    Bytes tags = AdminAddrTag(ADMIN_SUPPORTED_ADDRESS_PAR, host);
    if (qmap) {
        Bytes q = AdminIntTag(ADMIN_QMAP_PAR, qmap, 1);
        tags.insert(tags.end(), q.begin(), q.end());
    }
    return Send({AdminEvent(ADMIN_FLOW_CTRL_HOST_ADDR_EVENT, tags)});
}

GDI_STS VirtualModulePeer::Withdraw(TOVKANOR_ADDRESS host)
{
    return Send({AdminRequest(ADMIN_DROP_TOVK_ADDR_REQUEST, AdminAddrTag(ADMIN_SUPPORTED_ADDRESS_PAR, host))});
}

// A negative n drains the session, zero takes nothing. Returns the number taken, which is below n
// when the queue runs out first.
int VirtualModulePeer::Take(dstSession *s, int n)
{
    int taken = 0;
    while (n < 0 || taken < n) {
        GDI_MESSAGE *m = nullptr;
        if (GDI_PHY_VELR_MsgReceive(s, &m, nullptr) != GDI_STS_OK || m == nullptr)
            break;
        // Address and bytes are recorded before the buffer is freed.
        received_.push_back({s->mm_stMASupported, PacketBytes(m)});
        DRO_VAK_BufferFree(m);
        taken++;
    }
    return taken;
}

void VirtualModulePeer::OnMsgAvailable(dstSession *s)
{
    auto *self = static_cast<VirtualModulePeer *>(s->mm_pvInstanceValue);
    // With a pace of 0 packets stay queued until a test calls Take itself; a negative pace drains
    // the session on each callback.
    if (self && self->pace_ != 0)
        self->Take(s, self->pace_);
}

// Matches against the current admin address, so ask before Detach: afterwards Admin() is zero and
// earlier packets no longer match.
std::vector<PeerPacket> VirtualModulePeer::AdminReceived(uint8_t verb, uint8_t code) const
{
    std::vector<PeerPacket> out;
    for (const PeerPacket &p : received_)
        if (Same(p.at, Admin()) && p.Verb() == verb && p.Code() == code)
            out.push_back(p);
    return out;
}

}  // namespace varnel_test

namespace varnel_test {

GDI_STS ConfigurationAnswer(PBUFFER_POOL pool, dstModule *m, const std::vector<Bytes> &addressInfos, const Bytes &more)
{
    std::vector<Bytes> infos = addressInfos;
    // With no infos given, the module supports just its own admin address.
    if (infos.empty())
        infos.push_back(AddressInfo(m->mm_stAdminAdr));
    Bytes tags = AdminList(ADMIN_SUPPORT_ADDRESSES_PAR, infos);
    tags.insert(tags.end(), more.begin(), more.end());
    GDI_MESSAGE *msg = PacketMessage(
        pool, AdminPacket(gstVELR.mm_stMAAdmin, m->mm_stAdminAdr, {AdminEvent(ADMIN_CONFIGURATION_INFO_EVENT, tags)}));
    if (msg == nullptr)
        return GDI_STS_RESOURCES;
    GDI_STS sts = GDI_PHY_VELR_MsgSend(msg);
    if (sts != GDI_STS_OK) {
        DRO_VAK_BufferFree(msg);
        return sts;
    }
    GDI_SYS_LockAll();
    // Stays the result when the module object is no longer valid after the send; its status field
    // may be read only after that check, under the lock.
    sts = GDI_STS_NODATA;
    if (DRO_VAK_ObjectAndTypeAreValid(m, GDI_SIG_MODULE) == GDI_STS_OK)
        sts = m->mm_uReconfigStatus;
    GDI_SYS_UnlockAll();
    return sts;
}

}  // namespace varnel_test
