// The scripted board driver: see scripted_device.h.
#include "scripted_device.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

#include "tovk_os.h"

namespace pyrn::testing {

namespace {

// The backend table holds plain function pointers, so these free functions forward to the one
// instance.
int ops_open(const char *path, int flags) { return ScriptedDevice::instance().dev_open(path, flags); }
int ops_ioctl(int fd, unsigned long request, void *record)
{
    return ScriptedDevice::instance().dev_ioctl(fd, request, record);
}
int ops_close(int fd) { return ScriptedDevice::instance().dev_close(fd); }

const tovk_device_ops kOps = {"scripted", ops_open, ops_ioctl, ops_close, nullptr};

uint32_t ops_clock() { return ScriptedDevice::instance().now_ms(); }

// Packet version 0 sets the top bit of address bytes, so comparisons under that version use the
// low seven bits.
constexpr uint8_t kMask7 = 0x7F;
constexpr size_t kHdrLen = 11;      // packet header: length, flags, two addresses
constexpr uint8_t kHostCtrl = 11;   // HOST_CTRL facility

} // namespace

ScriptedDevice &ScriptedDevice::instance()
{
    // Built at first use and shared by the whole process, so state carries over from test to test
    // until reset().
    static ScriptedDevice dev;
    return dev;
}

void ScriptedDevice::install()
{
    // Starts from a clean state before the library can reach the device. Hooks, units and faults
    // set earlier are lost, so set them after install().
    reset();
    tovk_device_set_backend(&kOps);
    tovk_sysdep_set_millitime_source(ops_clock);
}

void ScriptedDevice::uninstall()
{
    // The library is detached from the device and its clock first, then the state is dropped.
    tovk_device_set_backend(nullptr);
    tovk_sysdep_set_millitime_source(nullptr);
    reset();
}

void ScriptedDevice::reset()
{
    // Numbering restarts as well, so every test sees the same values: the first descriptor is 3
    // and the first session handle 0x101. The hooks are cleared too, so a ScriptedBoard made
    // before a reset no longer hears the device.
    std::lock_guard<std::mutex> g(mu_);
    ver_ = tovk_ver{};
    ver_.driver_ver = 3;
    ver_.build_num = 42;
    ver_.velr_ver = 7;
    ver_.ioctl_interface_ver = TOVK_IOCTL_INTERFACE_VER;
    ver_.pkt_ver = 1;
    units_.clear();
    addresses_.clear();
    forced_assoc_.clear();
    deactivated_.clear();
    sessions_.clear();
    next_session_ = 1;
    last_session_ = 0;
    fds_.clear();
    next_fd_ = 3;
    sent_.clear();
    send_results_.clear();
    receive_hook_ = nullptr;
    send_hook_ = nullptr;
    receive_timeout_status_ = GDI_STS_NODATA;
    // Zero means that a receive does not wait in real time; it only moves the scripted clock.
    receive_wait_limit_ms_ = 0;
    modules_.clear();
    faults_.clear();
    open_faults_.clear();
    requests_.clear();
    clock_ms_ = 1000;
}

// ---- Configuration ------------------------------------------------------------

void ScriptedDevice::set_version(uint32_t driver_ver, uint32_t build_num, uint32_t velr_ver)
{
    std::lock_guard<std::mutex> g(mu_);
    ver_.driver_ver = driver_ver;
    ver_.build_num = build_num;
    ver_.velr_ver = velr_ver;
}

void ScriptedDevice::set_interface_version(uint32_t v)
{
    std::lock_guard<std::mutex> g(mu_);
    ver_.ioctl_interface_ver = v;
}

void ScriptedDevice::set_pkt_version(uint32_t v)
{
    // The version decides how same_board_addr() compares addresses and how alert() builds its
    // packet.
    std::lock_guard<std::mutex> g(mu_);
    ver_.pkt_ver = v;
}

uint32_t ScriptedDevice::pkt_version() const
{
    std::lock_guard<std::mutex> g(mu_);
    return ver_.pkt_ver;
}

void ScriptedDevice::add_unit(int unit, m_tovk_addr board_addr)
{
    std::lock_guard<std::mutex> g(mu_);
    // The board is entered twice, so that resolve() finds it by unit number and by address.
    units_[unit] = board_addr;
    addresses_.push_back(board_addr);
}

void ScriptedDevice::add_address(m_tovk_addr board_addr)
{
    // Reachable by its address alone; no unit number leads to it.
    std::lock_guard<std::mutex> g(mu_);
    addresses_.push_back(board_addr);
}

void ScriptedDevice::force_assoc_status(m_tovk_addr query, uint32_t status)
{
    // Checked before the address is resolved, so a status can be forced for a board that does not
    // exist. The entry stays until reset(), and the first one for an address wins.
    std::lock_guard<std::mutex> g(mu_);
    forced_assoc_.emplace_back(query, status);
}

std::vector<SessionInfo> ScriptedDevice::sessions() const
{
    // Closed sessions are listed too, with open false, so a test can look at them after the
    // library has let them go.
    std::lock_guard<std::mutex> g(mu_);
    std::vector<SessionInfo> v;
    for (const auto &kv : sessions_)
        v.push_back(kv.second.info);
    return v;
}

std::optional<SessionInfo> ScriptedDevice::session(uint32_t handle) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end())
        return std::nullopt;
    return it->second.info;
}

uint32_t ScriptedDevice::last_session() const
{
    std::lock_guard<std::mutex> g(mu_);
    return last_session_;
}

int ScriptedDevice::open_descriptors() const
{
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(fds_.size());
}

void ScriptedDevice::push_receive(Bytes pkt)
{
    // Goes to the session created last. If that one is closed the packet is dropped; it does not
    // fall back to an older session.
    std::lock_guard<std::mutex> g(mu_);
    Session *s = find_session(last_session_);
    if (s)
        s->queue.push_back(std::move(pkt));
    cv_.notify_all();
}

void ScriptedDevice::push_receive_to(uint32_t session, Bytes pkt)
{
    // A packet for an unknown or closed session is dropped silently. The notify wakes a receive
    // that waits in do_receive().
    std::lock_guard<std::mutex> g(mu_);
    Session *s = find_session(session);
    if (s)
        s->queue.push_back(std::move(pkt));
    cv_.notify_all();
}

size_t ScriptedDevice::pending(uint32_t session) const
{
    // Looks at the table directly, not through find_session(), so packets left in a closed session
    // still count.
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find(session);
    return it == sessions_.end() ? 0 : it->second.queue.size();
}

std::optional<SentPacket> ScriptedDevice::pop_sent()
{
    // Hands out the packets in the order they were sent, and removes them from the record.
    std::lock_guard<std::mutex> g(mu_);
    if (sent_.empty())
        return std::nullopt;
    SentPacket p = std::move(sent_.front());
    sent_.pop_front();
    return p;
}

size_t ScriptedDevice::sent_count() const
{
    std::lock_guard<std::mutex> g(mu_);
    return sent_.size();
}

void ScriptedDevice::push_send_result(SendResult r)
{
    // Each result is used by one send, in order, and takes precedence over the device's own rules
    // in do_send().
    std::lock_guard<std::mutex> g(mu_);
    send_results_.push_back(r);
}

void ScriptedDevice::set_receive_hook(std::function<void(uint32_t, uint32_t)> hook)
{
    // do_receive() calls the hook without the lock, so it may call back into the device, for
    // example to push a packet.
    std::lock_guard<std::mutex> g(mu_);
    receive_hook_ = std::move(hook);
}

void ScriptedDevice::set_send_hook(std::function<void(const SentPacket &)> hook)
{
    std::lock_guard<std::mutex> g(mu_);
    send_hook_ = std::move(hook);
}

void ScriptedDevice::set_receive_timeout_status(uint32_t status)
{
    std::lock_guard<std::mutex> g(mu_);
    receive_timeout_status_ = status;
}

void ScriptedDevice::set_receive_wait_limit_ms(uint32_t ms)
{
    // Caps the real time a receive may block; the scripted clock still moves by the full timeout
    // asked for.
    std::lock_guard<std::mutex> g(mu_);
    receive_wait_limit_ms_ = ms;
}

void ScriptedDevice::alert(uint32_t session, uint8_t value)
{
    m_tovk_addr own{};
    uint32_t pv;
    {
        // The address and version are copied out in a scope of their own, because
        // push_receive_to() locks the same non-recursive mutex again.
        std::lock_guard<std::mutex> g(mu_);
        Session *s = find_session(session);
        if (!s)
            return;
        own = s->info.addr;
        pv = ver_.pkt_ver;
    }
    Bytes cmd = command(8, 2, {tag_u8(2, value)});
    push_receive_to(session, packet(own, addr(kHostCtrl, 0, 1, 0), 0x60, {cmd}, pv));
}

void ScriptedDevice::set_module(uint32_t mod_num, const tovk_mod_info &info)
{
    std::lock_guard<std::mutex> g(mu_);
    modules_[mod_num] = info;
}

void ScriptedDevice::fail_next(unsigned long request, int err_no)
{
    // The next such ioctl returns -1 with this errno and leaves its record untouched.
    std::lock_guard<std::mutex> g(mu_);
    faults_.emplace(request, Fault{true, err_no, 0});
}

void ScriptedDevice::fail_next_status(unsigned long request, uint32_t status)
{
    // Unlike fail_next(), the ioctl itself succeeds with 0 and the status is reported in the
    // record's err field.
    std::lock_guard<std::mutex> g(mu_);
    faults_.emplace(request, Fault{false, 0, status});
}

void ScriptedDevice::fail_next_open(int err_no)
{
    // Queued: two calls make the next two opens fail, in that order.
    std::lock_guard<std::mutex> g(mu_);
    open_faults_.push_back(err_no);
}

std::vector<uint32_t> ScriptedDevice::deactivated() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return deactivated_;
}

size_t ScriptedDevice::request_count(unsigned long request) const
{
    // Requests answered by a fault are counted as well; those on an unknown descriptor are not.
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (unsigned long r : requests_)
        n += r == request;
    return n;
}

std::vector<unsigned long> ScriptedDevice::requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

uint32_t ScriptedDevice::now_ms() const
{
    std::lock_guard<std::mutex> g(mu_);
    return clock_ms_;
}

void ScriptedDevice::advance_ms(uint32_t ms)
{
    // Apart from this call and reset(), the clock moves only when a receive times out, so timing
    // in a test does not depend on the machine's speed.
    std::lock_guard<std::mutex> g(mu_);
    clock_ms_ += ms;
}

// ---- Packet building ------------------------------------------------------------

Bytes ScriptedDevice::ext_byte(uint32_t v)
{
    Bytes b;
    // Seven bits to a byte, lowest group first, with the top bit set on each byte but the last:
    // 300 becomes AC 02. The loop runs once even for 0, which gives the single byte 00.
    do {
        uint8_t g = v & 0x7F;
        v >>= 7;
        b.push_back(v ? uint8_t(g | 0x80) : g);
    } while (v);
    return b;
}

Bytes ScriptedDevice::tag(uint32_t id, uint8_t type, const Bytes &value)
{
    // The leading length counts the id, the type and the value but not itself: id 2, type 0 and
    // value 5 give 03 02 00 05.
    Bytes body = ext_byte(id);
    body.push_back(type);
    body.insert(body.end(), value.begin(), value.end());
    Bytes t = ext_byte(static_cast<uint32_t>(body.size()));
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

Bytes ScriptedDevice::tag_u8(uint32_t id, uint8_t v) { return tag(id, 0x00, {v}); }

Bytes ScriptedDevice::tag_u16(uint32_t id, uint16_t v)
{
    // Values go low byte first: 0x1234 is written as 34 12.
    return tag(id, 0x01, {uint8_t(v), uint8_t(v >> 8)});
}

Bytes ScriptedDevice::tag_u32(uint32_t id, uint32_t v)
{
    return tag(id, 0x02, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

Bytes ScriptedDevice::command(uint8_t verb, uint32_t specifier, const std::vector<Bytes> &tags)
{
    Bytes body;
    body.push_back(verb);
    // Only these verbs carry a specifier; for the others the argument is ignored and the tags
    // follow the verb directly.
    if (verb == 1 || verb == 2 || verb == 8 || verb == 10)
        for (uint8_t b : ext_byte(specifier))
            body.push_back(b);
    for (const Bytes &t : tags)
        for (uint8_t b : t)
            body.push_back(b);
    Bytes c;
    c.reserve(body.size() + 2);
    // Two length bytes, low one first, count the body without themselves. Verb 8, specifier 2 and
    // the tag 03 02 00 01 make a body of 6 bytes, so the command starts with 06 00.
    c.push_back(uint8_t(body.size()));
    c.push_back(uint8_t(body.size() >> 8));
    for (uint8_t b : body)
        c.push_back(b);
    return c;
}

Bytes ScriptedDevice::packet(m_tovk_addr dest, m_tovk_addr reply, uint8_t flags,
                             const std::vector<Bytes> &commands, uint32_t pkt_ver)
{
    // The header is laid out as zeros first; its length can be filled in only when the commands
    // are appended.
    Bytes p(kHdrLen, 0);
    p[2] = uint8_t(flags | (pkt_ver ? 0x04 : 0x00));
    const m_tovk_addr as[2] = {dest, reply};
    for (int i = 0; i < 2; ++i) {
        uint8_t b[4] = {as[i].mm_bFacility, as[i].mm_bChannel, as[i].mm_bModule, as[i].mm_bMachine};
        // For version 0 the facility, channel and module bytes get their top bit set and the
        // machine byte stays as it is; later versions carry the bytes unchanged.
        for (int j = 0; j < 4; ++j)
            p[3 + 4 * i + j] = (pkt_ver == 0 && j < 3) ? uint8_t(b[j] | 0x80) : b[j];
    }
    for (const Bytes &c : commands)
        p.insert(p.end(), c.begin(), c.end());
    // The length leaves out its own two bytes: the 11-byte header with one 8-byte command is 19
    // bytes long and says 17.
    size_t len = p.size() - 2;
    p[0] = uint8_t(len);
    p[1] = uint8_t(len >> 8);
    return p;
}

Bytes ScriptedDevice::notification(m_tovk_addr to, m_tovk_addr about, uint32_t type)
{
    // Builds the packet without queuing it; the caller passes it to push_receive() or
    // push_receive_to(). It uses packet version 1 whatever version the device is set to.
    const Bytes who = {about.mm_bFacility, about.mm_bChannel, about.mm_bModule, about.mm_bMachine};
    return packet(to, m_tovk_addr{11, 1, 1, to.mm_bMachine}, 0x20,
                  {command(8, 6, {tag(4, 0, who), tag_u32(16, 1), tag_u32(15, type)})}, 1);
}

// ---- The device ---------------------------------------------------------------------

bool ScriptedDevice::take_fault(unsigned long request, Fault *f)
{
    // The caller holds mu_. A fault is removed as it is taken, so it hits one request.
    auto it = faults_.find(request);
    if (it == faults_.end())
        return false;
    *f = it->second;
    faults_.erase(it);
    return true;
}

ScriptedDevice::Session *ScriptedDevice::find_session(uint32_t handle)
{
    // Closed sessions count as missing. The pointer holds only while mu_ is held: code that
    // releases the lock has to look the session up again.
    auto it = sessions_.find(handle);
    return it == sessions_.end() || !it->second.info.open ? nullptr : &it->second;
}

bool ScriptedDevice::same_board_addr(m_tovk_addr a, m_tovk_addr b) const
{
    // The facility is left out on purpose of the comparison, since one board address serves
    // several facilities. Under version 0, channel 0x81 equals channel 0x01.
    uint8_t m = ver_.pkt_ver == 0 ? kMask7 : 0xFF;
    return (a.mm_bChannel & m) == (b.mm_bChannel & m) && (a.mm_bModule & m) == (b.mm_bModule & m) &&
           (a.mm_bMachine & m) == (b.mm_bMachine & m);
}

std::optional<m_tovk_addr> ScriptedDevice::resolve(m_tovk_addr q) const
{
    // With module and machine 0 and a facility below 0x80, the address is a unit number split over
    // two bytes: facility 1 and channel 2 mean unit 0x102, or 258. An unknown unit fails here and
    // is not tried as an address.
    if (q.mm_bModule == 0 && q.mm_bMachine == 0 && q.mm_bFacility < 0x80) {
        int unit = (q.mm_bFacility << 8) | q.mm_bChannel;
        auto it = units_.find(unit);
        if (it != units_.end())
            return it->second;
        return std::nullopt;
    }
    // A full address keeps the facility of the query and takes the other bytes from the stored
    // address.
    for (const m_tovk_addr &a : addresses_)
        if (same_board_addr(a, q))
            return m_tovk_addr{q.mm_bFacility, a.mm_bChannel, a.mm_bModule, a.mm_bMachine};
    return std::nullopt;
}

int ScriptedDevice::dev_open(const char *, int)
{
    std::lock_guard<std::mutex> g(mu_);
    // Scripted failures go first and use up no descriptor number.
    if (!open_faults_.empty()) {
        errno = open_faults_.front();
        open_faults_.pop_front();
        return -1;
    }
    int fd = next_fd_++;
    fds_[fd] = 1;
    return fd;
}

int ScriptedDevice::dev_close(int fd)
{
    std::lock_guard<std::mutex> g(mu_);
    if (fds_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    // Closing a descriptor closes the sessions made on it. The notify lets a receive blocked on
    // one of them return at once.
    for (auto &kv : sessions_)
        if (kv.second.info.fd == fd)
            kv.second.info.open = false;
    cv_.notify_all();
    return 0;
}

int ScriptedDevice::do_get_version(tovk_ver *r)
{
    *r = ver_;
    r->err = GDI_STS_OK;
    return 0;
}

int ScriptedDevice::do_session_create(int fd, tovk_session_create_destroy *r)
{
    // Handles and default addresses come from one counter: the first session gets handle 0x101
    // and, when it asks for no address, channel 1 on module 0x7D. The address goes back to the
    // caller in the record.
    uint32_t n = next_session_++;
    Session s;
    s.info.handle = 0x100 + n;
    s.info.fd = fd;
    bool asked = r->our_addr.mm_bFacility || r->our_addr.mm_bChannel || r->our_addr.mm_bModule ||
                 r->our_addr.mm_bMachine;
    s.info.addr = asked ? r->our_addr : m_tovk_addr{0, uint8_t(n & kMask7), 0x7D, 0};
    s.info.options = r->options;
    s.info.buf_size = r->buf_size;
    s.info.vol_mon_lower_thresh = r->vol_mon_lower_thresh;
    s.info.vol_mon_upper_thresh = r->vol_mon_upper_thresh;
    s.info.associated = false;
    s.info.assoc_addr = m_tovk_addr{};
    s.info.open = true;
    sessions_[s.info.handle] = s;
    last_session_ = s.info.handle;
    r->hSession = s.info.handle;
    r->our_addr = s.info.addr;
    r->err = GDI_STS_OK;
    return 0;
}

int ScriptedDevice::do_session_destroy(tovk_session_create_destroy *r)
{
    Session *s = find_session(r->hSession);
    if (!s) {
        r->err = GDI_STS_SESSIONHANDLEBAD;
        return 0;
    }
    // The entry stays in the table, marked closed, so sessions() can still show it.
    s->info.open = false;
    r->err = GDI_STS_OK;
    cv_.notify_all();
    return 0;
}

int ScriptedDevice::do_address_assoc(tovk_addr_assoc *r)
{
    for (const auto &f : forced_assoc_)
        if (addr_word(f.first) == addr_word(r->assoc_addr)) {
            r->err = f.second;
            return 0;
        }
    std::optional<m_tovk_addr> board = resolve(r->assoc_addr);
    if (!board) {
        r->err = GDI_STS_NODATA;
        return 0;
    }
    // A lookup associates nothing: it returns the own address of the session that holds the board,
    // or GDI_STS_PORTNOTEXIST when none does.
    if (r->hSession == kLookupOnly) {
        for (const auto &kv : sessions_) {
            const SessionInfo &i = kv.second.info;
            if (i.open && i.associated && same_board_addr(i.assoc_addr, *board)) {
                r->assoc_addr = i.addr;
                r->err = GDI_STS_OK;
                return 0;
            }
        }
        r->err = GDI_STS_PORTNOTEXIST;
        return 0;
    }
    Session *self = find_session(r->hSession);
    if (!self) {
        r->err = GDI_STS_SESSIONHANDLEBAD;
        return 0;
    }
    // Written before the check for other holders, so the caller learns the resolved address even
    // when the answer is GDI_STS_ADDRESS_IN_USE.
    r->assoc_addr = *board;
    for (const auto &kv : sessions_) {
        const SessionInfo &i = kv.second.info;
        // The session itself is skipped, so associating it again with its own board succeeds.
        if (i.handle != self->info.handle && i.open && i.associated && same_board_addr(i.assoc_addr, *board)) {
            r->err = GDI_STS_ADDRESS_IN_USE;
            return 0;
        }
    }
    self->info.associated = true;
    self->info.assoc_addr = *board;
    r->err = GDI_STS_OK;
    return 0;
}

// Queues a sent packet to the session whose own address it is sent to.
void ScriptedDevice::route(const Bytes &pkt)
{
    // Bytes 3 to 6 hold the destination, so a packet shorter than the header cannot be routed.
    if (pkt.size() < kHdrLen)
        return;
    m_tovk_addr dest{pkt[3], pkt[4], pkt[5], pkt[6]};
    for (auto &kv : sessions_) {
        Session &s = kv.second;
        if (s.info.open && same_board_addr(s.info.addr, dest)) {
            s.queue.push_back(pkt);
            cv_.notify_all();
            return;
        }
    }
}

int ScriptedDevice::do_send(tovk_send_rcv *r, std::unique_lock<std::mutex> &lk)
{
    Session *self = find_session(r->hSession);
    if (!self) {
        r->err = GDI_STS_SESSIONHANDLEBAD;
        return 0;
    }
    // The message is copied, so the record and the hook do not depend on the caller's buffer.
    SentPacket p;
    p.session = r->hSession;
    p.flags = r->flags;
    p.timeout = r->timeout;
    if (r->msg && r->msg_len)
        p.bytes.assign(static_cast<const uint8_t *>(r->msg), static_cast<const uint8_t *>(r->msg) + r->msg_len);
    SendResult res;
    // A scripted result comes first. Otherwise a send with flag 2 is refused while input is queued
    // for the session, and is not recorded; in the remaining case the flag is cleared in the
    // answer.
    if (!send_results_.empty()) {
        res = send_results_.front();
        send_results_.pop_front();
    } else if ((r->flags & 2) && !self->queue.empty()) {
        res.err = GDI_STS_RESOURCES;
        res.flags = r->flags;
        res.msg_len = 0;
        res.record = false;
    } else {
        res.flags = r->flags & ~2u;
    }
    r->err = res.err;
    if (res.flags)
        r->flags = *res.flags;
    if (res.msg_len)
        r->msg_len = *res.msg_len;
    if (!res.record)
        return 0;
    if (res.err == GDI_STS_OK)
        route(p.bytes);
    // Recorded before the hook runs, so a hook that asks sent_count() finds this packet included.
    sent_.push_back(p);
    // Called through a copy and without the lock: the hook may push answers into the device, or
    // even replace itself.
    auto hook = send_hook_;
    if (hook) {
        lk.unlock();
        hook(p);
        lk.lock();
    }
    return 0;
}

int ScriptedDevice::do_receive(tovk_send_rcv *r, std::unique_lock<std::mutex> &lk)
{
    const uint32_t handle = r->hSession;
    if (!find_session(handle)) {
        r->err = GDI_STS_SESSIONHANDLEBAD;
        return 0;
    }
    Session *s = find_session(handle);
    // The hook runs only when nothing is queued, and gets the chance to supply a packet for this
    // very receive.
    if (s->queue.empty() && receive_hook_) {
        auto hook = receive_hook_;
        lk.unlock();
        hook(handle, r->timeout);
        lk.lock();
        // The session may have been closed while the lock was released, so the old pointer is not
        // used again.
        s = find_session(handle);
    }
    if (s && s->queue.empty() && receive_wait_limit_ms_ && r->timeout) {
        // With a limit of 200, a timeout of 5000 and an infinite one both wait at most 200 ms of
        // real time.
        uint32_t wait = r->timeout == TOVK_TIMEOUT_INFINITE ? receive_wait_limit_ms_
                                                             : std::min(r->timeout, receive_wait_limit_ms_);
        cv_.wait_for(lk, std::chrono::milliseconds(wait), [&] {
            // Looked up at each wake-up, so closing the session ends the wait as well as a new
            // packet does.
            Session *q = find_session(handle);
            return !q || !q->queue.empty();
        });
        s = find_session(handle);
    }
    if (!s) {
        r->err = GDI_STS_SESSIONHANDLEBAD;
        r->msg_len = 0;
        return 0;
    }
    if (s->queue.empty()) {
        // The scripted clock moves by the whole timeout, however short the real wait was. An
        // infinite timeout has no length to add, so the clock stands still.
        if (r->timeout != TOVK_TIMEOUT_INFINITE)
            clock_ms_ += r->timeout;
        r->msg_len = 0;
        r->err = receive_timeout_status_;
        return 0;
    }
    const Bytes &pkt = s->queue.front();
    // A packet that does not fit stays in the queue, so the caller can try again with a larger
    // buffer.
    if (pkt.size() > r->msg_len || (!r->msg && !pkt.empty())) {
        r->err = GDI_STS_LENGTHBAD;
        r->msg_len = 0;
        return 0;
    }
    // An empty packet has no bytes (its data() may be null): nothing to copy.
    if (!pkt.empty())
        std::memcpy(r->msg, pkt.data(), pkt.size());
    r->msg_len = static_cast<uint32_t>(pkt.size());
    r->flags &= ~4u;
    r->err = GDI_STS_OK;
    // Removed last, because pkt refers to the front of the queue.
    s->queue.pop_front();
    return 0;
}

int ScriptedDevice::dev_ioctl(int fd, unsigned long request, void *record)
{
    // A unique_lock, since do_send() and do_receive() release it around the hooks and while
    // waiting.
    std::unique_lock<std::mutex> lk(mu_);
    if (!fds_.count(fd)) {
        errno = EBADF;
        return -1;
    }
    // Logged before faults are looked at, so a test can count attempts that were made to fail.
    requests_.push_back(request);
    Fault f;
    if (take_fault(request, &f)) {
        if (f.system) {
            errno = f.err_no;
            return -1;
        }
        // The status goes into the record's err field, wherever it lies.
        switch (request) {
        case TOVK_GET_VERSION: static_cast<tovk_ver *>(record)->err = f.status; break;
        case TOVK_SESSION_CREATE:
        case TOVK_SESSION_DESTROY: static_cast<tovk_session_create_destroy *>(record)->err = f.status; break;
        case TOVK_ADDRESS_ASSOC: static_cast<tovk_addr_assoc *>(record)->err = f.status; break;
        case TOVK_MSG_SEND:
        case TOVK_MSG_RECEIVE:
        case TOVK_MSG_SEND_ASYNC:
        case TOVK_MSG_RECEIVE_ASYNC: static_cast<tovk_send_rcv *>(record)->err = f.status; break;
        case TOVK_CLEAR_INPUT:
        case TOVK_CLEAR_OUTPUT: static_cast<tovk_clear_io *>(record)->err = f.status; break;
        case TOVK_MODULE_INFO: static_cast<tovk_mod_info *>(record)->err = f.status; break;
        case TOVK_GET_TIME_INFO: static_cast<tovk_time_info *>(record)->err = f.status; break;
        default: break;
        }
        return 0;
    }
    switch (request) {
    case TOVK_GET_VERSION: return do_get_version(static_cast<tovk_ver *>(record));
    case TOVK_SESSION_CREATE: return do_session_create(fd, static_cast<tovk_session_create_destroy *>(record));
    case TOVK_SESSION_DESTROY: return do_session_destroy(static_cast<tovk_session_create_destroy *>(record));
    case TOVK_ADDRESS_ASSOC: return do_address_assoc(static_cast<tovk_addr_assoc *>(record));
    case TOVK_MSG_SEND: return do_send(static_cast<tovk_send_rcv *>(record), lk);
    case TOVK_MSG_RECEIVE: return do_receive(static_cast<tovk_send_rcv *>(record), lk);
    // An asynchronous send takes the same path as a plain one and is finished when the call
    // returns.
    case TOVK_MSG_SEND_ASYNC: return do_send(static_cast<tovk_send_rcv *>(record), lk);
    case TOVK_MODULE_DEACTIVATE: {
        auto *d = static_cast<tovk_mod_deactivate *>(record);
        deactivated_.push_back(d->mod_num);
        d->err = GDI_STS_OK;
        return 0;
    }
    case TOVK_MSG_RECEIVE_ASYNC: {
        // Nothing queued: the request is pending; the test sends the
        // notification itself (notification()).
        auto *r = static_cast<tovk_send_rcv *>(record);
        Session *s = find_session(r->hSession);
        if (s && s->queue.empty()) {
            r->msg_len = 0;
            r->err = GDI_STS_PENDING;
            return 0;
        }
        // Reached with a packet queued or with no open session, so do_receive() answers at once,
        // without the receive hook or a wait.
        tovk_send_rcv copy = *r;
        copy.timeout = 0;
        const int rc = do_receive(&copy, lk);
        *r = copy;
        return rc;
    }
    case TOVK_CLEAR_INPUT: {
        auto *c = static_cast<tovk_clear_io *>(record);
        if (Session *s = find_session(c->hSession))
            s->queue.clear();
        // An unknown or closed session is answered with GDI_STS_OK too.
        c->err = GDI_STS_OK;
        return 0;
    }
    case TOVK_MODULE_INFO: {
        auto *m = static_cast<tovk_mod_info *>(record);
        // Saved first, because the record is overwritten as a whole. A module nobody configured
        // reads as zeros with its number put back.
        uint32_t num = m->mod_num;
        auto it = modules_.find(num);
        if (it != modules_.end()) {
            *m = it->second;
            m->mod_num = num;
        } else {
            std::memset(m, 0, sizeof(*m));
            m->mod_num = num;
        }
        m->err = GDI_STS_OK;
        return 0;
    }
    case TOVK_GET_TIME_INFO: {
        auto *t = static_cast<tovk_time_info *>(record);
        // At 1000 ticks a second, the clock's milliseconds can be handed out as ticks unchanged.
        t->hz_value = 1000;
        t->time_value = clock_ms_;
        t->err = GDI_STS_OK;
        return 0;
    }
    case TOVK_DEBUG:
    case TOVK_ALLOW_UNLOAD:
    case TOVK_PARAMS_RECONFIG: errno = EINVAL; return -1;
    default:
        // Other requests within the driver's range succeed and leave the record as it was; those
        // outside it fail with EINVAL.
        if (request < TOVK_IOCTL_FIRST || request > TOVK_IOCTL_LAST) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
}

} // namespace pyrn::testing
