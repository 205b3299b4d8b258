// Driver-side administration: the driver's description of a module, its
// configuration specs, address and facility checks, and module
// deactivation. With a line the line's open device is used; without one the
// device is opened for the call.
#include <cerrno>
#include <cstring>

#include "compat_call.h"
#include "tovk_admin.h"
#include "tovk_line.h"
#include "tovk_os.h"

namespace {

constexpr uint32_t kBusVirtual = 3;
// Slot 30 is the last one whose single module number, slot + 1 = 31, stays below 32. Slot 1's
// group of eight starts at 32, so a higher limit would let the two numbering ranges used by the
// deactivation overlap.
constexpr uint32_t kMaxSlot = 30;

// The device of one call: the line's, or one opened for it.
class Device {
public:
    // Leaves the object in one of three states: borrowing the line's handle, owning a handle
    // opened here, or holding -1 after a failed open. Callers must test ok() before the first
    // request, since a constructor has no return value and the open error is reported through res.
    Device(LINE_STRUCT *line, RES *res) : line_(line)
    {
        if (line != nullptr) {
            // The handle belongs to the line and stays open after this call, so own_ remains false
            // and the destructor leaves it alone.
            fd_ = line->driver_handle;
            return;
        }
        tovk_ver ver;
        if (_tovk_establish_driver_access(&fd_, &ver) != 0) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_DRV_OPEN_ERR);
            // The open may have written something to fd_ before it failed. Setting -1 again makes
            // ok() answer false whatever was left there.
            fd_ = -1;
        } else {
            own_ = true;
        }
    }
    ~Device()
    {
        // A handle opened for one call is closed on each way out of the caller, early returns
        // included. Without the own_ test the line would lose its device after its first request
        // here.
        if (own_)
            _tovk_destroy_driver_access(&fd_);
    }
    // A copy would carry the same handle and own_ flag, and both destructors would then close it.
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    bool ok() const { return fd_ >= 0; }
    // A request; a failure at the system level is traced and set in res.
    bool request(unsigned long req, void *record, const char *name, RES *res)
    {
        // True means just that the system call went through. Where a record has an err field of
        // its own, the driver's verdict is in there and the caller has to look at it separately.
        if (tovk_ioctl(fd_, req, record) >= 0)
            return true;
        // errno is taken at once, because a later library call may overwrite it. It is kept on the
        // line, if there is one, and put back before the trace call.
        const int err = errno;
        if (line_ != nullptr)
            line_->last_errno = err;
        errno = err;
        _tovk_p_e(line_, name);
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
        return false;
    }

private:
    LINE_STRUCT *line_;
    int fd_ = -1;
    bool own_ = false;
};

// Flattens the driver's nested record into the caller's argument block, field by field. The two
// layouts are independent, so a field added to the driver's record stays invisible to callers
// until a line is added here.
void copy_info(const tovk_mod_info &m, args_addr_info *a)
{
    a->exists = m.exists;
    a->num_channels = m.num_channels;
    a->hardware = m.is_hardware;
    a->bus_type = m.bus_type;
    a->hw_type = m.hw_type;
    a->hw_id = m.hw_id;
    a->ordinal_start = m.ordinal_start;
    a->num_ordinals = m.num_ordinals;
    a->num_ordinals_init = m.num_ordinals_init;
    a->pci_vend_id = m.pci_info.vend_id;
    a->pci_dev_id = m.pci_info.dev_id;
    a->pci_sub_vend_id = m.pci_info.sub_vend_id;
    a->pci_sub_id = m.pci_info.sub_id;
    a->pci_interf_type = m.pci_info.interf_type;
    const tovk_boot_rom_ver_info &b = m.boot_rom_ver_info;
    // The version parts are narrowed to the width of the caller's fields and lose their upper
    // bits: 0x0102 would arrive as 0x02.
    a->boot_ver_major = static_cast<uint8_t>(b.ver_major);
    a->boot_ver_middle = static_cast<uint8_t>(b.ver_middle);
    a->boot_ver_minor = static_cast<uint8_t>(b.ver_minor);
    a->boot_ver_build = static_cast<uint8_t>(b.ver_build);
    a->boot_ver_auto_num = static_cast<uint16_t>(b.ver_auto_num);
    // The copies are sized by the destination, so a size change in args_addr_info must be matched
    // by a source field at least as long.
    std::memcpy(a->boot_ver_date, b.ver_date, sizeof(a->boot_ver_date));
    std::memcpy(a->boot_ver_comment, b.ver_comment, sizeof(a->boot_ver_comment));
    // The texts are the driver's: never handed on without their end.
    a->boot_ver_date[sizeof(a->boot_ver_date) - 1] = '\0';
    a->boot_ver_comment[sizeof(a->boot_ver_comment) - 1] = '\0';
    const tovk_hw_resource_info &r = m.hw_resource_info;
    a->pci_runtime_start = r.runtime_start;
    a->pci_runtime_size = r.runtime_size;
    a->pci_mem_start = r.mem_start;
    a->pci_mem_size = r.mem_size;
    a->pci_modctrl_start = r.modctrl_start;
    a->pci_modctrl_size = r.modctrl_size;
    a->pci_io_start = r.io_start;
    a->pci_io_size = r.io_size;
    a->pci_irq = r.irq;
    a->hw_info = m.hw_info;
    std::memcpy(a->private_info, m.private_info, sizeof(a->private_info));
}

// Whether a module exists and is hardware (a description without a line).
bool hardware_module(uint32_t mod_num)
{
    // The block is cleared first, so a lookup that fails leaves exists at 0 and the answer is no.
    // A failed open or request therefore looks the same as an absent module. With no line given,
    // each call opens and closes the driver once.
    args_addr_info a;
    std::memset(&a, 0, sizeof(a));
    a.mod_num = mod_num;
    TovkIntModuleInfo(nullptr, &a);
    return a.res.status == ZQ_STATUS_OK && a.exists && a.hardware;
}

}  // namespace

extern "C" {

// The description fields are written together and just when the request succeeds. After a failure
// they keep what the caller passed in, so res has to be read before them.
void TovkIntModuleInfo(LINE_STRUCT *line, args_addr_info *args)
{
    _tovk_debug_func_entry(line, "ZfkModuleInfo", "mod_num=0x%X", args->mod_num);
    Device dev(line, &args->res);
    if (dev.ok()) {
        tovk_mod_info m;
        // The record is both question and answer: mod_num goes in, the rest comes back. Clearing
        // it keeps stray stack bytes from reaching the driver or being copied out as results.
        std::memset(&m, 0, sizeof(m));
        m.mod_num = args->mod_num;
        if (dev.request(TOVK_MODULE_INFO, &m, "MODULE_INFO", &args->res))
            copy_info(m, args);
    }
    _tovk_debug_func_exit(line, "ZfkModuleInfo", &args->res,
                          "exists=%u,num_channels=%u,hardware=%u,bus_type=%u,hw_type=0x%X,hw_id=0x%X,ordinal_start=%u,"
                          "num_ordinals=%u,num_ordinals_init=%u",
                          args->exists, args->num_channels, args->hardware, args->bus_type, args->hw_type, args->hw_id,
                          args->ordinal_start, args->num_ordinals, args->num_ordinals_init);
    _tovk_debug_func_exit(line, "ZfkModuleInfo", &args->res,
                          "pci_vend_id=0x%X,pci_dev_id=0x%X,pci_sub_vend_id=0x%X,pci_sub_id=0x%X,pci_interf_type=0x%X",
                          args->pci_vend_id, args->pci_dev_id, args->pci_sub_vend_id, args->pci_sub_id,
                          args->pci_interf_type);
    _tovk_debug_func_exit(line, "ZfkModuleInfo", &args->res,
                          "pci_runtime_start=0x%X,pci_runtime_size=0x%X,pci_mem_start=0x%X,pci_mem_size=0x%X,"
                          "pci_modctrl_start=0x%X,pci_modctrl_size=0x%X,pci_io_start=0x%X,pci_io_size=0x%X,pci_irq=0x%X",
                          args->pci_runtime_start, args->pci_runtime_size, args->pci_mem_start, args->pci_mem_size,
                          args->pci_modctrl_start, args->pci_modctrl_size, args->pci_io_start, args->pci_io_size,
                          args->pci_irq);
    _tovk_debug_func_exit(line, "ZfkModuleInfo", &args->res,
                          "boot_ver_major=%u,boot_ver_middle=%u,boot_ver_minor=%u,boot_ver_build=%u,"
                          "boot_ver_auto_num=%u,boot_ver_date=%s,boot_ver_comment=%s,hw_info=0x%X",
                          args->boot_ver_major, args->boot_ver_middle, args->boot_ver_minor, args->boot_ver_build,
                          args->boot_ver_auto_num, args->boot_ver_date, args->boot_ver_comment, args->hw_info);
}

// Returns 1 with value and text filled in, 0 when the driver answered but reported an error for
// this specification number, and -1 when the device could not be opened or the request failed. A
// caller can count config_spec_num upwards and tell the end, 0, from a breakdown, -1.
int TovkIntModuleConfigSpecsGet(LINE_STRUCT *line, args_addr_info *args)
{
    _tovk_debug_func_entry(line, "ZfkModuleConfigSpecsGet", "mod_num=0x%X,config_spec_num=%u", args->mod_num,
                           args->config_spec_num);
    int ret = -1;
    Device dev(line, &args->res);
    if (dev.ok()) {
        tovk_mod_config_specs c;
        std::memset(&c, 0, sizeof(c));
        c.mod_num = args->mod_num;
        c.config_spec_num = static_cast<int32_t>(args->config_spec_num);
        if (dev.request(TOVK_MODULE_CONFIG_SPECS, &c, "MODULE_CONFIG_SPECS", &args->res)) {
            if (c.err != GDI_STS_OK) {
                // The driver's refusal is an ordinary answer here, so res is not set and the
                // caller's value and text stay untouched.
                ret = 0;
            } else {
                args->config_spec_value = c.config_spec_value;
                const size_t n = strnlen(c.config_spec_desc, sizeof(c.config_spec_desc));
                std::memcpy(args->config_spec_desc, c.config_spec_desc, n);
                args->config_spec_desc[n] = '\0';
                ret = 1;
            }
        }
    }
    _tovk_debug_func_exit(line, "ZfkModuleConfigSpecsGet", &args->res, "ret=%d,config_spec_value=%u,config_spec_desc=%s",
                          ret, args->config_spec_value, args->config_spec_desc);
    return ret;
}

// An address the driver rejects is a result, not an error: exists becomes 0 and res is left alone.
// If the request itself fails, exists is not written at all and res carries the error.
void TovkIntCheckAddress(LINE_STRUCT *line, args_addr_info *args)
{
    const m_tovk_addr a = args->m_addr;
    _tovk_debug_func_entry(line, "ZfkCheckAddress", "m_addr=%02X %02X %02X %02X", a.mm_bFacility, a.mm_bChannel,
                           a.mm_bModule, a.mm_bMachine);
    Device dev(line, &args->res);
    if (dev.ok()) {
        tovk_addr_check c;
        std::memset(&c, 0, sizeof(c));
        c.search_addr = a;
        if (dev.request(TOVK_ADDRESS_CHECK, &c, "ADDRESS_CHECK", &args->res))
            args->exists = c.err == GDI_STS_OK ? 1 : 0;
    }
    _tovk_debug_func_exit(line, "ZfkCheckAddress", &args->res, "exists=%u", args->exists);
}

// Checks a facility on the line's own destination: the address is dest_addr with its facility byte
// replaced. It reads the line directly, so unlike the other checks it needs one. The address built
// here stays in args->m_addr afterwards.
void TovkIntCheckFacility(LINE_STRUCT *line, args_addr_info *args)
{
    _tovk_debug_func_entry(line, "ZfkCheckFacility", "facility=0x%X", args->facility);
    m_tovk_addr a = line->dest_addr;
    // Just the low eight bits are checked: 0x105 is looked up as facility 0x05.
    a.mm_bFacility = static_cast<uint8_t>(args->facility);
    args->m_addr = a;
    TovkIntCheckAddress(line, args);
    _tovk_debug_func_exit(line, "ZfkCheckFacility", &args->res, "exists=%u", args->exists);
}

// Takes either a module number or a slot number, turns it into a half-open range of module numbers
// [first, end), and sends one deactivation for each hardware module found in that range.
void TovkIntModuleDeactivate(args_addr_info *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkModuleDeactivate", "mod_num=0x%X,slot_num=%u,deact_mode=%d", args->mod_num,
                           args->slot_num, args->deact_mode);
    const uint32_t mod = args->mod_num, slot = args->slot_num;
    // Each exit goes through this lambda, so the entry trace is always paired with an exit trace.
    // It returns nothing, which is why "return done();" is allowed in a void function.
    auto done = [&] { _tovk_debug_func_exit(nullptr, "ZfkModuleDeactivate", &args->res, nullptr); };
    {
        args_addr_info q;
        // The lookup uses a block of its own, so a failed query does not put an error in the
        // caller's res. It merely means that this test does not apply.
        std::memset(&q, 0, sizeof(q));
        q.mod_num = mod;
        TovkIntModuleInfo(nullptr, &q);
        if (q.res.status == ZQ_STATUS_OK && q.exists && q.bus_type == kBusVirtual) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY);
            return done();
        }
    }
    // Exactly one of the two numbers must be given. Both zero and both non-zero make the two sides
    // equal and are refused, as is a slot above 30.
    if ((mod != 0) == (slot != 0) || slot > kMaxSlot) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return done();
    }
    uint32_t first, end;
    if (mod != 0) {
        if (args->deact_mode == 1 && mod > 31) {
            // Mode 1 widens a module above 31 to its whole group of eight: 37 & ~7 is 32, giving
            // 32 to 39. Modules up to 31 are numbered singly and are never widened.
            first = mod & ~7u;
            end = first + 8;
        } else {
            first = mod;
            end = mod + 1;
        }
    } else if (hardware_module(slot + 1)) {
        // A slot is first tried as a single module: slot 1 is module 2, slot 30 is module 31.
        first = slot + 1;
        end = slot + 2;
    } else {
        // Otherwise the slot stands for a group of eight: slot 1 gives (1 + 3) * 8 = 32, so 32 to
        // 39, and slot 30 gives 264 to 271. These are the same groups that mode 1 forms from a
        // module number.
        first = (slot + 3) * 8;
        end = first + 8;
        // One hardware module in the group is enough to go on. An empty group is refused here,
        // before any deactivation is sent.
        bool any = false;
        for (uint32_t m = first; m < end && !any; ++m)
            any = hardware_module(m);
        if (!any) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR);
            return done();
        }
    }
    // One device serves all the requests of the loop. The module lookups do not share it, since
    // they run without a line and open their own.
    Device dev(nullptr, &args->res);
    if (!dev.ok())
        return done();
    uint32_t last_err = GDI_STS_OK;
    for (uint32_t m = first; m < end; ++m) {
        // A group may have gaps, so numbers without hardware are passed over instead of being sent
        // to the driver.
        if (!hardware_module(m))
            continue;
        tovk_mod_deactivate d;
        std::memset(&d, 0, sizeof(d));
        d.mod_num = m;
        if (dev.request(TOVK_MODULE_DEACTIVATE, &d, "MODULE_DEACTIVATE", &args->res))
            last_err = d.err;
    }
    _tovk_set_res_gdi_sts_int(&args->res, last_err);
    done();
}

// Relies on names: the enclosing function must have a parameter called args, and expr must use a,
// the block that call hands to the lambda. The lambda returns 0 just to have a value, and the cast
// drops it.
#define MISC_CALL_VOID(table, expr)                                                                 \
    (void)pyrn::compat::call(table, nullptr, args, nullptr, 0, pyrn::compat::Exit::full, [&](auto *a) { \
        expr;                                                                                       \
        return 0;                                                                                   \
    })

void TovkModuleInfo(LINE_STRUCT *line, args_addr_info *args)
{
    MISC_CALL_VOID(args_addr_info_compat_info, TovkIntModuleInfo(line, a));
}
int TovkModuleConfigSpecsGet(LINE_STRUCT *line, args_addr_info *args)
{
    return pyrn::compat::call(args_addr_info_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_addr_info *a) { return TovkIntModuleConfigSpecsGet(line, a); });
}
void TovkCheckAddress(LINE_STRUCT *line, args_addr_info *args)
{
    MISC_CALL_VOID(args_addr_info_compat_info, TovkIntCheckAddress(line, a));
}
void TovkCheckFacility(LINE_STRUCT *line, args_addr_info *args)
{
    MISC_CALL_VOID(args_addr_info_compat_info, TovkIntCheckFacility(line, a));
}
void TovkModuleDeactivate(args_addr_info *args) { MISC_CALL_VOID(args_addr_info_compat_info, TovkIntModuleDeactivate(a)); }

}  // extern "C"
