/*
 * Plays a module on the in-process driver: it opens a session under its own process key and runs
 * one thread that receives packets until that process is ended. Each packet is first offered to
 * answer_configuration(); what that does not take is recorded and then passed to the handler,
 * whose packets go out through send(). The test's thread and the serving thread share the record,
 * the handler and the configured flag under one mutex, with a condition variable for the waits.
 * The static helpers build a packet from the inside out: tags, then commands, then the packet
 * around them.
 */
#include "board_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "tovk_devhost.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace pyrn::testing {

void BoardPeer::use_inproc_driver()
{
    ::setenv(TOVK_DEVICE_ENV, "inproc", 1);
    tovk_devhost_install();
    tovk_device_set_backend(nullptr);
}

BoardPeer::~BoardPeer() { end_process(); }

bool BoardPeer::start(uint8_t module, int key, std::vector<Facilities> facilities)
{
    module_ = module;
    key_ = key;
    facilities_ = std::move(facilities);
    // The key is set only around the open, so that this descriptor belongs to the peer's process;
    // -1 takes it off again for later opens.
    varnel_inproc_process_key_set(key);
    fd_ = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    varnel_inproc_process_key_set(-1);
    if (fd_ < 0)
        return false;
    tovk_session_create_destroy sc;
    std::memset(&sc, 0, sizeof(sc));
    sc.our_addr = m_tovk_addr{1, 1, module, 0};
    sc.options = TOVK_SESSION_OPT_VM_RECEIVE;
    if (tovk_ioctl(fd_, TOVK_SESSION_CREATE, &sc) != 0 || sc.err != GDI_STS_OK) {
        varnel_inproc_process_end(key_);
        fd_ = -1;
        return false;
    }
    session_ = sc.hSession;
    // Started last, because the thread reads fd_, session_ and facilities_ without the lock and
    // relies on their being set before it exists.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void BoardPeer::end_process()
{
    // A negative key means the peer was never started; ended_ lets the destructor follow an
    // explicit call without ending the process twice.
    if (key_ < 0 || ended_)
        return;
    ended_ = true;
    // Must come before the join: the thread waits in a receive without a time limit, and only the
    // end of the process makes that call fail and serve() return.
    varnel_inproc_process_end(key_);
    if (thread_.joinable())
        thread_.join();
}

void BoardPeer::set_handler(Handler h)
{
    std::lock_guard<std::mutex> lk(mu_);
    handler_ = std::move(h);
}

void BoardPeer::set_silent(bool silent) { silent_ = silent; }

bool BoardPeer::send(const Bytes &pkt)
{
    Bytes copy(pkt);
    tovk_send_rcv s;
    std::memset(&s, 0, sizeof(s));
    s.hSession = session_;
    s.msg = copy.data();
    s.msg_len = static_cast<uint32_t>(copy.size());
    s.timeout = 1000;
    return tovk_ioctl(fd_, TOVK_MSG_SEND, &s) == 0 && s.err == GDI_STS_OK;
}

bool BoardPeer::configured(uint32_t wait_ms)
{
    // A peer started without facilities never sends the answer, so this waits the full time and
    // returns false.
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return configured_; });
}

// ADMIN vocabulary of the module's configuration answer.
namespace {
constexpr uint32_t kAdminRequestConfiguration = 3;
constexpr uint32_t kAdminEventConfigurationInfo = 9;
constexpr uint32_t kAdminTagSupportAddresses = 2;
constexpr uint32_t kAdminTagAddressInfo = 3;
constexpr uint32_t kAdminTagSupportedAddress = 4;
constexpr uint32_t kAdminTagChanLow = 19;
constexpr uint32_t kAdminTagChanHigh = 20;
constexpr uint8_t kWildcardChannel = 0xFF;
}  // namespace

// The driver's configuration request comes to the module's administration
// address; the answer names every facility under the wildcard channel with
// its channel range, from the module's administration address to the
// driver's.
bool BoardPeer::answer_configuration(const Bytes &in)
{
    uint32_t fac, verb, spec, tag_id;
    // False leaves the packet to serve() as an ordinary one. A request that is taken here is
    // neither recorded nor shown to the handler.
    if (facilities_.empty() || !first_command(in, &fac, &verb, &spec, &tag_id) || fac != TOVK_FAC_ADMIN ||
        verb != TOVK_VERB_REQUEST || spec != kAdminRequestConfiguration)
        return false;
    m_tovk_addr admin{};
    std::memcpy(&admin, &in[3], 4);
    Bytes infos;
    // Each facility adds 18 bytes: the address tag takes 7 and the two channel tags 4 each, and
    // the list around these 15 adds its length, id and type. The address keeps the module of the
    // asked one and changes only facility and channel.
    for (const Facilities &f : facilities_) {
        m_tovk_addr a = admin;
        a.mm_bFacility = f.facility;
        a.mm_bChannel = kWildcardChannel;
        Bytes item = tag(kAdminTagSupportedAddress, TOVK_TYPE_BYTE, Bytes(reinterpret_cast<uint8_t *>(&a),
                                                                         reinterpret_cast<uint8_t *>(&a) + 4));
        for (const Bytes &t : {tag_u8(kAdminTagChanLow, f.low), tag_u8(kAdminTagChanHigh, f.high)})
            item.insert(item.end(), t.begin(), t.end());
        const Bytes info = tag(kAdminTagAddressInfo, TOVK_TYPE_LIST, item);
        infos.insert(infos.end(), info.begin(), info.end());
    }
    const bool sent =
        send(reply(in, {command(TOVK_VERB_EVENT, kAdminEventConfigurationInfo,
                                {tag(kAdminTagSupportAddresses, TOVK_TYPE_LIST, infos)})}));
    {
        std::lock_guard<std::mutex> lk(mu_);
        configured_ = sent;
    }
    cv_.notify_all();
    // The request counts as handled even when the send failed; the failure shows only in
    // configured().
    return true;
}

std::vector<BoardPeer::Bytes> BoardPeer::received(size_t n, uint32_t wait_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    // On a timeout the result is simply shorter than n, so the caller has to check its size. With
    // n = 0 there is no wait.
    cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return received_.size() >= n; });
    return received_;
}

void BoardPeer::serve()
{
    Bytes buf(TOVK_PKT_MAX_SIZE);
    for (;;) {
        tovk_send_rcv r;
        std::memset(&r, 0, sizeof(r));
        r.hSession = session_;
        r.msg = buf.data();
        // Set anew for each receive, since the call leaves the length of the received packet in
        // this field.
        r.msg_len = static_cast<uint32_t>(buf.size());
        r.timeout = TOVK_TIMEOUT_INFINITE;
        if (tovk_ioctl(fd_, TOVK_MSG_RECEIVE, &r) != 0 || (r.err != GDI_STS_OK && r.err != GDI_STS_NODATA))
            return;  // the process has ended
        if (r.err != GDI_STS_OK)
            continue;
        Bytes in(buf.begin(), buf.begin() + r.msg_len);
        if (answer_configuration(in))
            continue;
        // The handler is copied under the lock and called outside it, so it may itself use
        // received() or set_handler(). It must not end the peer, as that would join its own
        // thread.
        Handler h;
        {
            std::lock_guard<std::mutex> lk(mu_);
            received_.push_back(in);
            h = handler_;
        }
        cv_.notify_all();
        if (silent_ || !h)
            continue;
        for (const Bytes &out : h(in))
            (void)send(out);
    }
}

BoardPeer::Bytes BoardPeer::tag_u32(uint32_t id, uint32_t v)
{
    // The 6 counts id, type and four value bytes, low byte first: id 5 with 0x1234 gives 6, 5, 2,
    // 0x34, 0x12, 0, 0. The id has to be below 128 to fit its single byte.
    return Bytes{6, uint8_t(id < 128 ? id : 0), 2, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

BoardPeer::Bytes BoardPeer::tag_u8(uint32_t id, uint8_t v) { return tag(id, TOVK_TYPE_BYTE, Bytes{v}); }

BoardPeer::Bytes BoardPeer::tag(uint32_t id, uint8_t type, const Bytes &data)
{
    // Writes seven bits per byte, low part first, with the top bit set when a second byte follows:
    // 300 becomes 0xAC, 0x02. Two bytes are the limit, so values must stay below 16384.
    auto ext = [](Bytes &b, uint32_t v) {
        if (v < 0x80) {
            b.push_back(uint8_t(v));
        } else {
            b.push_back(uint8_t(0x80 | (v & 0x7F)));
            b.push_back(uint8_t(v >> 7));
        }
    };
    Bytes inner;
    ext(inner, id);
    inner.push_back(type);
    inner.insert(inner.end(), data.begin(), data.end());
    Bytes t;
    // The length covers id and type as well as the data, which is why the inner part is built
    // first.
    ext(t, static_cast<uint32_t>(inner.size()));
    t.insert(t.end(), inner.begin(), inner.end());
    return t;
}

BoardPeer::Bytes BoardPeer::command(uint8_t verb, uint32_t specifier, const std::vector<Bytes> &tags)
{
    Bytes c = {0, 0, verb};
    // Only these verbs carry a specifier; for others the argument is dropped. The loop body runs
    // at least once, so specifier 0 still takes a byte, and 200 becomes 0xC8, 0x01.
    if (verb == 1 || verb == 2 || verb == 8 || verb == 10) {
        uint32_t v = specifier;
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            c.push_back(uint8_t(b | (v ? 0x80 : 0)));
        } while (v);
    }
    for (const Bytes &t : tags)
        c.insert(c.end(), t.begin(), t.end());
    // The length leaves out its own two bytes: verb 8 with specifier 3 and no tags gives 2, 0, 8,
    // 3.
    const size_t len = c.size() - 2;
    c[0] = uint8_t(len);
    c[1] = uint8_t(len >> 8);
    return c;
}

BoardPeer::Bytes BoardPeer::packet(m_tovk_addr to, m_tovk_addr from, const std::vector<Bytes> &commands)
{
    Bytes p(TOVK_PKT_HDR_LEN, 0);
    p[2] = TOVK_PKT_FLAG_VER1 | TOVK_PKT_FLAG_REPLY_FAC;
    std::memcpy(&p[3], &to, 4);
    std::memcpy(&p[7], &from, 4);
    for (const Bytes &c : commands)
        p.insert(p.end(), c.begin(), c.end());
    // Counted once all commands are in, again without the two length bytes themselves.
    const size_t len = p.size() - 2;
    p[0] = uint8_t(len);
    p[1] = uint8_t(len >> 8);
    return p;
}

BoardPeer::Bytes BoardPeer::reply(const Bytes &in, const std::vector<Bytes> &commands)
{
    // Both addresses stay zero when the packet is too short to hold a header.
    m_tovk_addr asked{}, asker{};
    if (in.size() >= TOVK_PKT_HDR_LEN) {
        std::memcpy(&asked, &in[3], 4);
        std::memcpy(&asker, &in[7], 4);
    }
    return packet(asker, asked, commands);
}

bool BoardPeer::first_command(const Bytes &pkt, uint32_t *facility, uint32_t *verb, uint32_t *specifier,
                              uint32_t *tag_id)
{
    // The parser works on a private copy, which has to live as long as the argument block pointing
    // into it. The outputs are written only on success, with tag id 0 when no tag is found.
    Bytes buf(pkt);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = static_cast<uint32_t>(buf.size());
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0)
        return false;
    *facility = a.facility;
    *verb = a.verb;
    *specifier = a.specifier;
    *tag_id = TovkIntGetTaggedValues(&a) == 1 ? a.tag_id : 0;
    return true;
}

} // namespace pyrn::testing
