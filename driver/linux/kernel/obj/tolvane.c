/* PCI board transport: interrupt status, the command handshake and I2O
 * enabling, the I2O and non-I2O (doorbell) transfers, the direct transfer,
 * retries, the router's session callbacks, the reset of boards, the packet
 * version choice and the registration of modules. See tolvane.h. */
#include "tolvane.h"
#include "dro_vak_bpool.h"
#include "dro_vak_mem.h"
#include "dro_vak_msg.h"
#include "dro_vak_obj.h"
#include "dro_vak_pkt.h"
#include "dro_vak_rt.h"
#include "kerndep.h"
#include "kerndep_hist.h"
#include "merosk.h"
#include "merosk_start.h"
#include "qadrel.h"
#include "sorvik.h"
#include "ubrent.h"

/* The last three rows repeat one layout at different bases: row 3 is row 1 plus 0x400 and row 4 is
   row 1 plus 0x10400, so 0x68 becomes 0x468 and 0x10468, while the three bit values stay the same.
   Row 0 has offsets and bits of its own. Code that works on a module reaches a row through
   ctrl_regs and never by a fixed offset, so a changed entry affects the handshake, the queue ports
   and the interrupt mask at once. */
const tovk_ctrl_reg tovk_ctrl_regs[5] = {
    {0x60, 0x40, 0x44, 0x58, 0x7C, 0x00, 0x10, 0x20, 0x10},
    {0x68, 0x40, 0x44, 0x50, 0x58, 0x34, 0x1, 0x2, 0x1},
    {0x68, 0x40, 0x44, 0x50, 0x58, 0x34, 0x1, 0x2, 0x1},
    {0x468, 0x440, 0x444, 0x450, 0x458, 0x434, 0x1, 0x2, 0x1},
    {0x10468, 0x10440, 0x10444, 0x10450, 0x10458, 0x10434, 0x1, 0x2, 0x1},
};

tovk_pci_port *tovk_pci_ports;
/* Number of port records in use, bridges and children included. Loops over ports stop here, and
   port_to_module is indexed by the same numbers. */
uint32_t tovk_num_pci_ports;
tovk_module_info *pci_module_info_list;
/* One past the highest module slot ever filled, not a count of live modules: discovery raises it
   and removal leaves it alone. Slots below it can be empty, so every walk over the list has to
   test mod_handle first. */
uint32_t pci_num_modules;
/* Maps a port index to its module. The entry is null for a bridge, for a port whose module was not
   accepted by the router and after a removal, so users of this table check for null. */
tovk_module_info *port_to_module[TOVK_MAX_PCI_PORTS];
PBUFFER_POOL default_phy_pci_bufferpool;
PBUFFER_POOL default_high_prio_bufferpool;
PBUFFER_POOL phy_pci_drop_pool;
/* pci_pdm_init tells that the tables and pools exist; pci_pdm_ready tells that discovery has run
   and packets may flow. Between the two, messages from sessions are only noted as wanting a retry. */
int pci_pdm_init;
int pci_pdm_ready;
static uint32_t hw_timeout_ticks;
static uint32_t guPhysBufSize;
/* The table sizes taken at initialisation: a later reconfiguration does not
 * resize the module table nor the frames the glue allocated. */
static uint32_t guModulesMax;
/* Holds for each direction: input frames occupy indexes 0 to n-1 of a port's frame array and
   output frames n to 2n-1. */
static uint32_t guFramesPerModule;

#define PCI_SEND 1
#define PCI_RCV 2
#define PCI_WAIT 0
#define PCI_NOWAIT 1

#define PCI_MODULES_BYTES() ((uint32_t)(guModulesMax * sizeof(tovk_module_info)))
#define PCI_PORTS_BYTES ((uint32_t)(TOVK_MAX_PCI_PORTS * sizeof(tovk_pci_port)))

#define PCI_MOD(m) ((uint32_t)(m)->m_addr.mm_bModule)
/* These macros evaluate the module argument several times, so it must be an expression without
   side effects. The module has to be non-null, and its address must already carry the module
   number for the line to be filed properly. */
#define PCI_LOG(m, ...) DRO_VAK_HistoryAddStringFmt(0, (m)->m_addr.mm_bModule, (m)->m_addr.mm_bChannel, __VA_ARGS__)
#define PCI_LOG_PKT(m, p, ...)                                                                                         \
    DRO_VAK_HistoryAddStringFmt((p), (m)->m_addr.mm_bModule, (m)->m_addr.mm_bChannel, __VA_ARGS__)
#define PCI_LOGC(m, ...)                                                                                               \
    DRO_VAK_HistoryAddStringFmt_printf(0, (m)->m_addr.mm_bModule, (m)->m_addr.mm_bChannel, __VA_ARGS__)
#define PCI_LOG0(...) DRO_VAK_HistoryAddStringFmt(0, 0, 0, __VA_ARGS__)
#define PCI_LOG0C(...) DRO_VAK_HistoryAddStringFmt_printf(0, 0, 0, __VA_ARGS__)

static void pci_send_pkt_to_module_i2o(tovk_module_info *m);
static void pci_get_pkt_from_module_i2o(tovk_module_info *m);

/* Asks the router's configuration and not tovk_config_info: the latter can already hold a newly
   chosen version that fnPktVersionApply has not handed over yet. */
static int fnPktVersion0(void)
{
    return gstVELRConfig.pkt_version == 0;
}

/* Under packet version 0 the stored address bytes have their top bit stripped, so it is put back
   for the history: 0x05 is shown as 0x85. Used for log lines only, never for addressing. */
static uint32_t fnShownByte(uint8_t b)
{
    return fnPktVersion0() ? (uint32_t)(b | 0x80u) : b;
}

static tovk_pci_port *fnPort(const tovk_module_info *m)
{
    return &tovk_pci_ports[m->pci_device_num];
}

static uint8_t *fnRun(const tovk_module_info *m)
{
    return tovk_pci_ports[m->pci_device_num].runtime_ptr;
}

static uint32_t fnRd(const tovk_module_info *m, uint32_t uOffset)
{
    return kerndep_readl(fnRun(m) + uOffset);
}

static void fnWr(const tovk_module_info *m, uint32_t uOffset, uint32_t uValue)
{
    kerndep_writel(uValue, fnRun(m) + uOffset);
}

/* Caps the configured count at half the frame array, because a board with I2O type 2 uses two runs
   of this length. With n at the cap, the output run n to 2n-1 ends on the array's last entry. */
static uint32_t fnFramesOf(uint32_t n)
{
    return n > TOVK_I2O_FRAMES / 2u ? TOVK_I2O_FRAMES / 2u : n;
}

static uint32_t fnFrames(void)
{
    return guFramesPerModule;
}

/* A board of type 2 takes a queue-port write into account only once four
 * bytes at the top of its memory window were written; they are written
 * only where the processor's window reaches them. */
static void fnFlush8240(const tovk_module_info *m)
{
    const tovk_pci_port *p = fnPort(m);
    uint32_t o;

    if (m->board_type != 2)
        return;
    for (o = 0x3FFF80u; o <= 0x3FFFE0u; o += 0x20u)
        if (o < p->window_size)
            kerndep_writeb(0, p->memory_ptr + o);
}

/* ------------------------------------------------------------------------
 * Raw ports for the device requests, and the transports' services
 * ---------------------------------------------------------------------- */

uint32_t m_ind(uint32_t uPort)
{
    return kerndep_inl(uPort);
}

void m_outd(uint32_t uPort, uint32_t uValue)
{
    kerndep_outl(uValue, uPort);
}

/* The access must lie wholly inside one port's I/O range: with port 0x300 and io_size 0x10, a
   4-byte access at 0x30C passes and one at 0x30E does not. What no PCI board claims is left to the
   ISA transport to judge, so a refusal here is not final. */
static int fnPciPortRangeValid(uint32_t uPort, uint32_t uWidth)
{
    uint32_t i;

    for (i = 0; tovk_pci_ports && i < tovk_num_pci_ports; i++) {
        const tovk_pci_port *p = &tovk_pci_ports[i];

        if (p->info != TOVK_PORT_FREE && p->io_size && uPort >= p->port && uPort + uWidth <= p->port + p->io_size &&
            (uWidth == 1 || uWidth == 2 || uWidth == 4))
            return 1;
    }
    return tovk_isa_port_range_valid(uPort, uWidth);
}

static uint32_t fnPciPortRead(uint32_t uPort, uint32_t uWidth)
{
    if (uWidth == 4)
        return m_ind(uPort);
    return uWidth == 1 ? kerndep_inb(uPort) : kerndep_inw(uPort);
}

static void fnPciPortWrite(uint32_t uPort, uint32_t uWidth, uint32_t uValue)
{
    if (uWidth == 4)
        m_outd(uPort, uValue);
    else if (uWidth == 2)
        kerndep_outw((uint16_t)uValue, uPort);
    else
        kerndep_outb((uint8_t)uValue, uPort);
}

/* Linear search over the slots with a handle. The callers hold the driver lock across the search
   and their use of the result, since a removal zeroes the slot. Returns null for an unknown
   number. */
static tovk_module_info *fnModuleByNumber(uint32_t uModule)
{
    uint32_t i;

    for (i = 0; pci_module_info_list && i < pci_num_modules; i++)
        if (pci_module_info_list[i].mod_handle && PCI_MOD(&pci_module_info_list[i]) == uModule)
            return &pci_module_info_list[i];
    return 0;
}

/* A direct transfer reaches the processor's own window only. */
static GDI_STS fnPciDirectXferWindow(uint32_t uModule, uint32_t *puWindowSize)
{
    tovk_module_info *m;
    GDI_STS sts = GDI_STS_ADDRESS_INVALID;

    UTL_LOCK();
    m = fnModuleByNumber(uModule);
    /* The size is written only when the module exists; on GDI_STS_ADDRESS_INVALID the caller's
       variable keeps its old value. */
    if (m) {
        *puWindowSize = fnPort(m)->window_size;
        sts = GDI_STS_OK;
    }
    UTL_UNLOCK();
    return sts;
}

static GDI_STS fnPciDirectXfer(uint32_t uModule, void *pvBuffer, uint32_t uLength, int iDirection,
                               uint32_t uModuleAddress)
{
    return GDI_PHY_PCI_INT_DoDirectTransfer(uModule, pvBuffer, uLength, (uint32_t)iDirection, uModuleAddress);
}

static GDI_STS fnPciDriverReinit(void)
{
    return GDI_PHY_PCI_INT_DriverReinit();
}

/* The direct transfer goes through the port's one-page transfer buffer. */
static ubrent_hw_ops gstPciHwOps = {fnPciPortRangeValid, fnPciPortRead,   fnPciPortWrite,   fnPciDirectXferWindow,
                                    fnPciDirectXfer,     fnPciDriverReinit, 0};

/* ------------------------------------------------------------------------
 * Interrupt status and board interrupts
 * ---------------------------------------------------------------------- */

uint32_t GDI_PHY_PCI_INT_StopInterruptsByIndex(uint32_t i)
{
    tovk_pci_port *p;
    uint32_t v, k;

    if (tovk_pci_ports == 0 || i >= tovk_num_pci_ports)
        return 0;
    p = &tovk_pci_ports[i];
    if (p->info == TOVK_PORT_SINGLE) {
        tovk_module_info *m = port_to_module[i];
        uint32_t uReg;

        /* A port without a live module is not touched, so its status stays unacknowledged. That is
           why a module's board interrupt is disabled before the module is marked dead. */
        if (m == 0 || m->dead)
            return 0;
        if (p->board_type == 2 || p->board_type == 4) {
            /* Only the value 1, set by the hardware reset, keeps the status register of these
               boards from being read. The command-driven reset uses 2 and leaves it readable. With
               1 still set no handshake answer would ever be seen, so the reset clears it before
               enabling I2O. */
            if (m->resetting == 1)
                return 0;
            uReg = p->board_type == 4 ? TOVK_8245_STATUS : TOVK_8240_STATUS;
            v = kerndep_readl(p->runtime_ptr + uReg);
            if (v == 0)
                return 0;
            /* Just the bits that were read are written back, and these same bits are then turned
               into flags. The read of the register at the end forces the posted PCI write out to
               the board before the handler returns; without it the interrupt line could still be
               asserted. */
            kerndep_writel(v, p->runtime_ptr + uReg);
            if (v & 0x1u)
                m->i2o_cmd_ready = 1;
            if (v & 0x2u)
                m->i2o_post_pkt_ready = 1;
            (void)kerndep_readl(p->runtime_ptr + uReg);
            return 1;
        }
        if (p->board_type == 0) {
            v = kerndep_readl(p->runtime_ptr + TOVK_PLX_STATUS);
            if (v == 0)
                return 0;
            kerndep_writel(v, p->runtime_ptr + TOVK_PLX_STATUS);
            if (v & 0x01u)
                m->rcv_pending = 1;
            if (v & 0x02u)
                m->rcv_done = 1;
            if (v & 0x04u)
                m->xmit_ready = 1;
            if (v & 0x08u)
                m->xmit_pending = 1;
            if (v & 0x10u)
                m->i2o_cmd_ready = 1;
            if (v & 0x20u)
                m->i2o_post_pkt_ready = 1;
            (void)kerndep_readl(p->runtime_ptr + TOVK_PLX_STATUS);
            return 1;
        }
        return 0;
    }
    /* For a bridge, parent_device_num is the index of its first child and cpu_num the number of
       children. In a child's record the same two fields mean the bridge's index and the child's
       own processor number. */
    if (p->info == TOVK_PORT_BRIDGE) {
        v = kerndep_readl(p->runtime_ptr + TOVK_BRIDGE_STATUS);
        if (v == 0)
            return 0;
        /* One register serves all processors behind the bridge, so everything pending is
           acknowledged at once and the loop below must hand out each bit. Bits of a missing or
           dead module are dropped. */
        kerndep_writel(v, p->runtime_ptr + TOVK_BRIDGE_STATUS);
        for (k = 0; k < p->cpu_num; k++) {
            uint32_t c = p->parent_device_num + k;
            tovk_module_info *m = c < TOVK_MAX_PCI_PORTS ? port_to_module[c] : 0;

            if (m == 0 || m->dead)
                continue;
            /* Each processor owns two neighbouring bits, the command answer and the posted packet.
               For k = 1 these are 0x4 and 0x8. */
            if (v & (1u << (2u * k)))
                m->i2o_cmd_ready = 1;
            if (v & (2u << (2u * k)))
                m->i2o_post_pkt_ready = 1;
        }
        (void)kerndep_readl(p->runtime_ptr + TOVK_BRIDGE_STATUS);
        return 1;
    }
    return 0;
}

/* Visits every port even after one had something pending, as the boards share interrupt lines. The
   result is the number of ports that reported an interrupt, 0 meaning none of them was the source. */
uint32_t GDI_PHY_PCI_INT_StopInterrupts(void)
{
    uint32_t i, n = 0;

    for (i = 0; tovk_pci_ports && i < tovk_num_pci_ports; i++)
        n += GDI_PHY_PCI_INT_StopInterruptsByIndex(i);
    return n;
}

/* Opens or closes a port's interrupt. Bridged processors are switched with two bits in the
   bridge's enable or disable register, for processor 1 the value 3 << 2 = 0xC, which matches the
   pair their status uses. Those registers are written without reading first, so the neighbours'
   bits need no preserving here. */
static void fnHwIntr(uint32_t i, int bEnable)
{
    tovk_pci_port *p = &tovk_pci_ports[i];

    switch (p->board_type) {
    case 0: {
        uint32_t v = kerndep_readl(p->runtime_ptr + TOVK_PLX_INTCTRL);

        kerndep_writel(bEnable ? (v | 0x100u) : (v & ~0x100u), p->runtime_ptr + TOVK_PLX_INTCTRL);
        break;
    }
    case 1:
    case 3: {
        tovk_pci_port *b = &tovk_pci_ports[p->parent_device_num];

        kerndep_writel(3u << (2u * p->cpu_num),
                       b->runtime_ptr + (bEnable ? TOVK_BRIDGE_INT_ENABLE : TOVK_BRIDGE_INT_DISABLE));
        break;
    }
    case 2:
    case 4:
        /* The two values differ only in bit 0x08, and the bit set means masked, the opposite sense
           of the enable bit used for type 0. */
        kerndep_writel(bEnable ? 0x23u : 0x2Bu, p->runtime_ptr + p->ctrl_regs->omimr);
        break;
    default:
        break;
    }
}

void GDI_PHY_PCI_INT_EnableHWIntr(uint32_t uPort)
{
    if (tovk_pci_ports && uPort < tovk_num_pci_ports)
        fnHwIntr(uPort, 1);
}

void GDI_PHY_PCI_INT_DisableHWIntr(uint32_t uPort)
{
    if (tovk_pci_ports && uPort < tovk_num_pci_ports)
        fnHwIntr(uPort, 0);
}

/* ------------------------------------------------------------------------
 * Command handshake, I2O on and off, dead modules
 * ---------------------------------------------------------------------- */

static void fnSendPass(void);
static void fnReceivePass(void);

/* Polls the status in place of an interrupt while a handshake spins. Reading the status also
   acknowledges packet bits, possibly those of other processors on the same bridge, and no further
   interrupt would announce them. That is why the receive and send passes run at once when anything
   was pending. */
static void tovk_pci_manually_check_intr(tovk_module_info *m)
{
    tovk_pci_port *p = fnPort(m);
    uint32_t i = (uint32_t)m->pci_device_num;

    /* A child has no status register of its own in this scheme: StopInterruptsByIndex returns 0
       for it, so the bridge must be asked. */
    if (p->info == TOVK_PORT_CHILD)
        i = p->parent_device_num;
    if (GDI_PHY_PCI_INT_StopInterruptsByIndex(i) && pci_pdm_ready) {
        fnReceivePass();
        fnSendPass();
    }
}

/* 0 when the board gave the expected answer, 1 when it did not in 40 ms
 * (or 1000 looks without waiting). */
static int fnHandshake(tovk_module_info *m, uint32_t uCommand, uint32_t uExpected, int bNoWait)
{
    const tovk_ctrl_reg *r = m->ctrl_regs;
    uint32_t t0, uLoops = 0;
    GDI_SLEEP_HANDLE h = 0;
    int iResult = 1;

    /* Interrupt and timer work cannot sleep: it polls instead. */
    if (kerndep_in_interrupt())
        bNoWait = 1;
    fnWr(m, r->i2o_p2l_command, uCommand);
    fnWr(m, r->outgoing_doorbell, r->i2o_p2l_cmd_ready_bit);
    t0 = GDI_SYS_ClockMillisecondGet();
    for (;;) {
        if (m->i2o_cmd_ready) {
            m->i2o_cmd_ready = 0;
            /* A different answer is not a failure: the flag is cleared and waiting goes on until
               the time or the number of looks runs out. */
            if (fnRd(m, r->i2o_l2p_command) == uExpected) {
                iResult = 0;
                break;
            }
        }
        /* The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFFF0 to
           0x00000010 it gives 32. */
        if (GDI_SYS_ClockMillisecondGet() - t0 > 39u)
            break;
        if (!bNoWait) {
            /* Without a sleep handle the loop keeps going and tries again for one at its next
               turn; the time limit still ends it. */
            if (h == 0 && GDI_SYS_SleepHandleGet(&h) != GDI_STS_OK)
                h = 0;
            if (h)
                GDI_SYS_Sleep(h, 10);
        } else {
            if (++uLoops > 999u)
                break;
            tovk_pci_manually_check_intr(m);
        }
    }
    if (h)
        GDI_SYS_SleepHandleFree(h);
    return iResult;
}

static void pci_destroy_module(tovk_module_info *m, int bNoWait);

/* Common path for a board that broke the protocol or stopped answering. The history is stopped
   first when so configured, which keeps the lines leading up to the failure from being
   overwritten. On a module already dead nothing more is done, so repeated failures are harmless. */
static void fnFail(tovk_module_info *m, int bNoWait)
{
    if (tovk_config_info.stop_hist_mod_term)
        DRO_VAK_HistoryDisable();
    if (!m->dead)
        pci_destroy_module(m, bNoWait);
}

/* Shakes hands with the board and, if it agrees, hands it its frames. Bit 0x20000 of the serial
   word selects type 2: a word of 0x05031234 has it set and leads to command 8 with answer 9,
   otherwise command 2 and answer 3 are used. On failure the module is dead on return, which
   callers test through m->dead. */
static void pci_i2o_enable(tovk_module_info *m)
{
    tovk_pci_port *p = fnPort(m);
    uint32_t n = fnFrames(), k;
    int bType2;

    if (m->dead)
        return;
    /* Ports with another interface type never get I2O and keep i2o_enabled at 0, which routes all
       their traffic through the doorbell protocol. */
    if (p->masked_interf_type != 16 && p->masked_interf_type != 32 && p->masked_interf_type != 48)
        return;
    m->i2o_enabled = 0;
    m->i2o_cmd_ready = 0;
    bType2 = (p->serial_number & 0x20000u) != 0;
    if (fnHandshake(m, bType2 ? 8u : 2u, bType2 ? 9u : 3u, 0)) {
        PCI_LOG(m, "M%X: I2O enable attempt failed. Module marked as dead.", PCI_MOD(m));
        fnFail(m, PCI_WAIT);
        return;
    }
    m->i2o_enabled = bType2 ? 2 : 1;
    PCI_LOG(m, "M%X: I2O type %u enabled.", PCI_MOD(m), (uint32_t)m->i2o_enabled);
    /* Every input frame's bus address is posted to the out queue; the board later returns an
       address from there once it has filled that frame. The receive path posts the address again,
       so the n frames circulate. */
    for (k = 0; k < n; k++) {
        fnWr(m, m->ctrl_regs->i2o_out_queue, p->i2o_frame_buffers[k].phys_frame_addr);
        fnFlush8240(m);
    }
    PCI_LOG(m, "M%X: %d I2O input frame addrs written.", PCI_MOD(m), (int)n);
    if (bType2) {
        /* Only type 2 has output frames in host memory. Each starts as 11 zero bytes, and the low
           address bits carry the length minus one, hence the 10. The send path builds its queue
           word in the same way, which needs frames aligned to 1024 bytes. */
        for (k = n; k < 2u * n; k++) {
            if (p->i2o_frame_buffers[k].local_frame_addr)
                DRO_VAK_RtMemFill(p->i2o_frame_buffers[k].local_frame_addr, 0, 11);
            fnWr(m, m->ctrl_regs->i2o_in_queue, p->i2o_frame_buffers[k].phys_frame_addr | 10u);
            fnFlush8240(m);
        }
        PCI_LOG(m, "M%X: %d I2O output frame addrs written.", PCI_MOD(m), (int)n);
    }
}

static void pci_i2o_disable(tovk_module_info *m, int bNoWait)
{
    if (m->dead || m->i2o_enabled == 0)
        return;
    /* Cleared before the handshake, so a nested call that arrives through the polling passes finds
       I2O already off and returns. A failed handshake is only logged: the module counts as
       disabled either way. */
    m->i2o_enabled = 0;
    m->i2o_cmd_ready = 0;
    if (fnHandshake(m, 4u, 5u, bNoWait) == 0)
        PCI_LOG(m, "M%X: I2O disabled.", PCI_MOD(m));
    else
        PCI_LOG(m, "M%X: I2O disable attempt failed.", PCI_MOD(m));
}

/* Picks the key under which a module number is remembered: the switch setting from the top byte
   when it is 2 or more, else the 16-bit serial. 0x05031234 gives 5 and 0x00031234 gives 0x1234.
   Discovery looks up both keys, so the two places must stay in step. */
static uint32_t fnIdentity(const tovk_pci_port *p)
{
    uint32_t uSwitch = p->serial_number >> 24;

    return uSwitch >= 2 ? uSwitch : (p->serial_number & 0xFFFFu);
}

/* Takes a module out of service without freeing its slot, sessions or held packets. The order
   matters: pci_i2o_disable does nothing on a dead module, so it has to run before dead is set. All
   flags are cleared last, as the handshake may have raised some of them again. */
static void pci_destroy_module(tovk_module_info *m, int bNoWait)
{
    pci_i2o_disable(m, bNoWait);
    GDI_PHY_PCI_INT_DisableHWIntr((uint32_t)m->pci_device_num);
    m->dead = 1;
    /* Remembers the module number for this board, so that a later discovery of the same board
       requests the same number. */
    GDI_SYS_INT_SetAssocModNum(PCI_MOD(m), fnIdentity(fnPort(m)));
    if (m->mod_handle)
        fnGeneric_VELR_ModuleStateSet(PCI_MOD(m), 2);
    m->xmit_ready = m->xmit_pending = m->rcv_pending = m->rcv_done = 0;
    m->i2o_cmd_ready = m->i2o_post_pkt_ready = 0;
    m->need_pkt_send_retry = m->need_pkt_rcv_retry = 0;
    m->direct_xfer_retry = 0;
}

/* ------------------------------------------------------------------------
 * Waits, retries, the active ring, packets
 * ---------------------------------------------------------------------- */

/* One look at a wait for the board: 0 while it goes on, 1 when it expired
 * (the module is then dead). */
static int fnHwWait(tovk_module_info *m, uint32_t *puStart, const char *pszName, int bSend)
{
    uint32_t uNow = kerndep_jiffies();

    if (*puStart == 0) {
        PCI_LOG(m, "M%X: Waiting for %s. %08X", PCI_MOD(m), pszName, 0u);
        *puStart = uNow ? uNow : 1u;
        return 0;
    }
    if (uNow - *puStart < hw_timeout_ticks)
        return 0;
    PCI_LOG(m, "M%X: %s timeout expired. Module marked as dead. %08X", PCI_MOD(m), pszName, 0u);
    *puStart = 0;
    if (bSend)
        m->retrying_xmit_in_progress = 0;
    fnFail(m, PCI_NOWAIT);
    return 1;
}

/* Records what has to be tried again and asks for the retry handler. Before discovery has finished
   only the flag is set; the schedule call made at the end of discovery then picks it up. */
static void pci_start_pkt_retry(tovk_module_info *m, int iWhich)
{
    if (iWhich & PCI_SEND)
        m->need_pkt_send_retry = 1;
    if (iWhich & PCI_RCV)
        m->need_pkt_rcv_retry = 1;
    if (pci_pdm_ready)
        GDI_PHY_PDM_INT_PacketRetrySchedule(TOVK_RETRY_PCI);
}

/* Takes the packets a non-I2O board has ready, a pass's share at most: a
 * board that keeps raising its receive bits waits for the retry, so the
 * driver lock is let go in between. */
static void fnReceiveNonI2o(tovk_module_info *m)
{
    uint32_t uTaken;

    for (uTaken = 0; !m->dead && !m->resetting && pci_get_pkt_from_module_noni2o(m) == 0;)
        if (++uTaken >= TOVK_PCI_RCV_PASS) {
            pci_start_pkt_retry(m, PCI_RCV);
            return;
        }
}

#define PCI_ACTIVE(l) TOVK_RING_OWNER(l, tovk_queue_info, active)
#define PCI_USED(l) TOVK_RING_OWNER(l, tovk_queue_info, used)

/* The active ring holds the queues with something to send, and next_queue_to_service is its head.
   A new queue goes to the tail, which gives the sessions turns in order. */
static void pci_add_queue_to_active(tovk_module_info *m, tovk_queue_info *q)
{
    tovk_ring_link *h = TOVK_RING_LINK(m->next_queue_to_service, active);

    m->next_queue_to_service = PCI_ACTIVE(tovk_ring_add_last(h, &q->active));
}

static void pci_rm_queue_from_active(tovk_module_info *m, tovk_queue_info *q)
{
    tovk_ring_link *h = TOVK_RING_LINK(m->next_queue_to_service, active);

    m->next_queue_to_service = PCI_ACTIVE(tovk_ring_remove(h, &q->active));
}

/* After q was served: service goes on with q's successor when q was the
 * head. */
static void pci_pass_queue(tovk_module_info *m, tovk_queue_info *q)
{
    tovk_ring_link *h = TOVK_RING_LINK(m->next_queue_to_service, active);

    m->next_queue_to_service = PCI_ACTIVE(tovk_ring_pass(h, &q->active));
}

/* Decides a queue's place after one of its packets was dealt with: out of the ring when its
   session has nothing available or cannot be queried, else behind the others. A drained queue must
   leave, because OnMsgAvailable starts no sending for a queue that is still linked. */
static void pci_service_rule(tovk_module_info *m, tovk_queue_info *q)
{
    uint32_t uAvail = 0, uHeld = 0, uState = 0;

    if (fnGenericVELR_MsgQuery(q->sess_handle, &uAvail, &uHeld, &uState) != GDI_STS_OK || uAvail == 0)
        pci_rm_queue_from_active(m, q);
    else
        pci_pass_queue(m, q);
}

/* Only PCI_TAKEN leaves a message in the caller's hands. In the other two cases the ring was
   already adjusted and the message, if there was one, freed, so the caller just goes on with the
   new head. */
#define PCI_TAKEN 0
#define PCI_TAKE_NONE 1
#define PCI_TAKE_SERVED 2

/* Takes the next message of a queue and finds its packet. On PCI_TAKEN the caller owns the message
   and must free it or push it back. */
static int pci_take_pkt(tovk_module_info *m, tovk_queue_info *q, GDI_MESSAGE **ppMsg, uint8_t **ppPkt,
                        uint32_t *puSize)
{
    GDI_MESSAGE *msg = 0;
    GDI_SEGMENT *seg = 0;
    void *inst = 0, *pkt = 0;
    GDI_STS sts;

    sts = GDI_PHY_VELR_MsgReceive(q->sess_handle, &msg, &inst);
    if (sts != GDI_STS_OK || msg == 0) {
        uint32_t uAvail = 0, uHeld = 0, uState = 0;

        if (sts == GDI_STS_OK)
            sts = GDI_STS_NODATA;
        PCI_LOG(m, "M%X: Queue for (%02X %02X) should have msg, but MsgReceive %s", PCI_MOD(m),
                fnShownByte(q->m_addr.mm_bFacility), fnShownByte(q->m_addr.mm_bChannel), UTL_STSNAME(sts));
        fnGenericVELR_MsgQuery(q->sess_handle, &uAvail, &uHeld, &uState);
        PCI_LOG(m, "M%X: Count avail %d, count unavail %d, qstate %d", PCI_MOD(m), (int)uAvail, (int)uHeld,
                (int)uState);
        /* An active queue whose session yields nothing has to leave the ring, or the send loops
           would pick it again and never end. */
        pci_rm_queue_from_active(m, q);
        return PCI_TAKE_NONE;
    }
    sts = DRO_VAK_TovPktLocate(msg, &pkt, &seg, puSize);
    /* Three bytes are the least that can be sent: the length word takes two and the byte at offset
       2 holds the priority bit that both send paths read. The doorbell path also subtracts 2 from
       the size, so this keeps its length at 1 or more. */
    if (sts != GDI_STS_OK || *puSize < 3) {
        PCI_LOG(m, "TovPktLocate Error: %s", UTL_STSNAME(sts == GDI_STS_OK ? GDI_STS_INVALID_VALUE : sts));
        DRO_VAK_BufferFree(msg);
        pci_service_rule(m, q);
        return PCI_TAKE_SERVED;
    }
    *ppMsg = msg;
    *ppPkt = (uint8_t *)pkt;
    return PCI_TAKEN;
}

/* Returns an unsent message to its session. The caller gives up the message in every case: when
   the session does not take it back, it is freed here. */
static void pci_push_back(tovk_module_info *m, tovk_queue_info *q, GDI_MESSAGE *msg)
{
    GDI_STS sts = fnGenericVELR_MsgPush(q->sess_handle, msg);

    if (sts != GDI_STS_OK) {
        PCI_LOG(m, "Error %s doing MsgPush", UTL_STSNAME(sts));
        DRO_VAK_BufferFree(msg);
    }
}

/* A packet buffer of uBytes for an incoming packet: the destination
 * session's pool, then the default pool, then (high priority only) the
 * high-priority pool. *phSession gets the destination session (null when
 * unknown). 0 or the last allocation's status. */
static GDI_STS fnRcvBuffer(tovk_module_info *m, TOVKANOR_ADDRESS stDest, int bLookup, int bHigh, int bI2O,
                           uint32_t uBytes, GDI_MESSAGE **ppMsg, uint8_t **ppPkt, dstSession **phSession)
{
    PBUFFER_POOL pool = 0;
    dstSession *s = 0;
    void *pkt = 0;
    GDI_SEGMENT *seg = 0;
    GDI_STS sts;

    *ppMsg = 0;
    *phSession = 0;
    if (bLookup) {
        sts = fnGeneric_VELR_SessionHandleFromMAGet(stDest, &s);
        if (sts != GDI_STS_OK || s == 0) {
            sts = sts == GDI_STS_OK ? GDI_STS_NODATA : sts;
            if (bI2O)
                PCI_LOG(m, "M%X: (%02X %02X %02X %02X) sess handle get err %s", PCI_MOD(m),
                        (uint32_t)stDest.mm_bFacility, (uint32_t)stDest.mm_bChannel, (uint32_t)stDest.mm_bModule,
                        (uint32_t)stDest.mm_bMachine, UTL_STSNAME(sts));
            else
                PCI_LOG(m, "M%X: qmap %08X sess handle get err %s", PCI_MOD(m),
                        DRO_VAK_RtGetLe32((const uint8_t *)&stDest), UTL_STSNAME(sts));
            /* Not finding the session is no reason to drop the packet: it is logged and the
               default pool is tried, leaving the routing decision to the router. */
            s = 0;
        } else {
            sts = fnGeneric_VELR_SessionBufferPoolGet(s, &pool);
            if (sts != GDI_STS_OK) {
                if (bI2O)
                    PCI_LOG(m, "M%X: (%02X %02X %02X %02X) bufpool get err %s", PCI_MOD(m),
                            (uint32_t)stDest.mm_bFacility, (uint32_t)stDest.mm_bChannel,
                            (uint32_t)stDest.mm_bModule, (uint32_t)stDest.mm_bMachine, UTL_STSNAME(sts));
                else
                    PCI_LOG(m, "M%X: qmap %08X buffpool get err %s", PCI_MOD(m),
                            DRO_VAK_RtGetLe32((const uint8_t *)&stDest), UTL_STSNAME(sts));
                pool = 0;
            }
        }
    }
    *phSession = s;
    /* A session that uses the default pool skips this step, so an exhausted default pool is not
       tried twice for one packet. */
    if (pool != 0 && pool != default_phy_pci_bufferpool) {
        sts = DRO_VAK_TovPktAlloc(pool, ppMsg, &pkt, &seg, uBytes);
        if (sts == GDI_STS_OK && *ppMsg) {
            *ppPkt = (uint8_t *)pkt;
            return GDI_STS_OK;
        }
        PCI_LOG(m, bI2O ? "M%X: Error %s allocating pkt for frame from assoc pool." : "M%X: Error %s allocating pkt from assoc pool.",
                PCI_MOD(m), UTL_STSNAME(sts == GDI_STS_OK ? GDI_STS_RESOURCES : sts));
    }
    sts = DRO_VAK_TovPktAlloc(default_phy_pci_bufferpool, ppMsg, &pkt, &seg, uBytes);
    if (sts == GDI_STS_OK && *ppMsg) {
        *ppPkt = (uint8_t *)pkt;
        return GDI_STS_OK;
    }
    sts = sts == GDI_STS_OK ? GDI_STS_RESOURCES : sts;
    PCI_LOG(m, bI2O ? "M%X: Error %s allocating pkt for frame using default pool." : "M%X: Error %s allocating pkt using default pool.",
            PCI_MOD(m), UTL_STSNAME(sts));
    /* Ordinary packets stop here, which keeps the last pool in reserve for high-priority ones when
       the default pool has run dry. */
    if (!bHigh) {
        *ppMsg = 0;
        return sts;
    }
    sts = DRO_VAK_TovPktAlloc(default_high_prio_bufferpool, ppMsg, &pkt, &seg, uBytes);
    if (sts == GDI_STS_OK && *ppMsg) {
        *ppPkt = (uint8_t *)pkt;
        return GDI_STS_OK;
    }
    sts = sts == GDI_STS_OK ? GDI_STS_RESOURCES : sts;
    PCI_LOG(m, bI2O ? "M%X: Error %s allocating pkt for frame using high prio pool." : "M%X: Error %s allocating pkt using high prio pool.",
            PCI_MOD(m), UTL_STSNAME(sts));
    *ppMsg = 0;
    return sts;
}

/* Hands a received message to the router. The caller loses the message in every case, as a refused
   one is freed here. */
static void fnDeliver(tovk_module_info *m, GDI_MESSAGE *msg)
{
    GDI_STS sts = GDI_PHY_VELR_MsgSend(msg);

    if (sts != GDI_STS_OK) {
        PCI_LOG(m, "M%X: Error from msgsend: %s", PCI_MOD(m), UTL_STSNAME(sts));
        DRO_VAK_BufferFree(msg);
    }
}

/* ------------------------------------------------------------------------
 * I2O receive and send
 * ---------------------------------------------------------------------- */

static const tovk_i2o_frame *fnFrameByAddr(const tovk_pci_port *p, uint32_t uFirst, uint32_t uCount, uint32_t uAddr)
{
    uint32_t k;

    for (k = uFirst; k < uFirst + uCount && k < TOVK_I2O_FRAMES; k++)
        if (p->i2o_frame_buffers[k].phys_frame_addr == uAddr)
            return p->i2o_frame_buffers[k].local_frame_addr ? &p->i2o_frame_buffers[k] : 0;
    return 0;
}

/* Empties the queue of filled frames. Each address read names a frame, whose packet is copied into
   a message buffer; the address is then written back so that the board can fill the frame again,
   and the message goes to the router. A dropped packet gives its frame back in the same way,
   otherwise the board would run out of frames. */
static void pci_get_pkt_from_module_i2o(tovk_module_info *m)
{
    tovk_pci_port *p = fnPort(m);
    uint32_t n = fnFrames();

    uint32_t uTaken = 0;

    if (m->dead || m->resetting)
        return;
    while (m->i2o_post_pkt_ready) {
        uint32_t v;

        /* Cleared before the queue is read, so that a post signalled during the drain sets it
           again and causes another round instead of being lost. */
        m->i2o_post_pkt_ready = 0;
        while ((v = fnRd(m, m->ctrl_regs->i2o_out_queue)) != TOVK_REFUSED) {
            const tovk_i2o_frame *f = fnFrameByAddr(p, 0, n, v);
            const uint8_t *fr;
            uint32_t uLen;
            TOVKANOR_ADDRESS stDest;
            GDI_MESSAGE *msg = 0;
            uint8_t *pkt = 0;
            dstSession *s = 0;

            if (f == 0) {
                PCI_LOGC(m, "M%X: I2O physical buffer %08X not found, module marked as dead.", PCI_MOD(m), v);
                fnFail(m, PCI_NOWAIT);
                return;
            }
            fr = f->local_frame_addr;
            /* The first two bytes hold the length of what follows them, so uLen + 2 bytes are
               copied. A value of 0x0020 means 34 bytes in the frame. The limit is checked before
               any buffer is requested. */
            uLen = DRO_VAK_RtGetLe16(fr);
            stDest.mm_bFacility = fr[3];
            stDest.mm_bChannel = fr[4];
            stDest.mm_bModule = fr[5];
            stDest.mm_bMachine = fr[6];
            PCI_LOG(m, "M%X: Rcvd pkt len %04X, dest (%02X %02X %02X %02X)", PCI_MOD(m), uLen, (uint32_t)fr[3],
                    (uint32_t)fr[4], (uint32_t)fr[5], (uint32_t)fr[6]);
            if (uLen > TOVK_PCI_RCV_MAX) {
                PCI_LOGC(m, "M%X: Receive packet length %04X too big! Module marked as dead.", PCI_MOD(m), uLen);
                fnFail(m, PCI_NOWAIT);
                return;
            }
            if (fnRcvBuffer(m, stDest, 1, (fr[2] & 0x40u) != 0, 1, uLen + 2u, &msg, &pkt, &s) == GDI_STS_OK)
                DRO_VAK_RtMemCopy(pkt, fr, uLen + 2u);
            else {
                GDI_MESSAGE *drop = 0;
                uint8_t *dp = 0;
                void *pv = 0;
                GDI_SEGMENT *seg = 0;

                msg = 0;
                if (s)
                    fnGeneric_VELR_SessionServerCallbackCall(s, GDI_SESS_SERV_CB_BUFFER_OVERFLOW, 0);
                DRO_VAK_printf("VARNEL: M%X: Dropping incoming packet for sess %02X %02X %02X %02X!\n", PCI_MOD(m),
                               (uint32_t)fr[3], (uint32_t)fr[4], (uint32_t)fr[5], (uint32_t)fr[6]);
                /* The drop pool exists so that the contents of a lost packet can still be shown in
                   the history. The copy is freed straight away, and if even that allocation fails
                   only the address is logged. */
                if (DRO_VAK_TovPktAlloc(phy_pci_drop_pool, &drop, &pv, &seg, uLen + 2u) == GDI_STS_OK && drop) {
                    dp = (uint8_t *)pv;
                    DRO_VAK_RtMemCopy(dp, fr, uLen + 2u);
                    PCI_LOG_PKT(m, dp, "M%X: Dropping incoming packet for sess %02X %02X %02X %02X!", PCI_MOD(m),
                                (uint32_t)fr[3], (uint32_t)fr[4], (uint32_t)fr[5], (uint32_t)fr[6]);
                    DRO_VAK_BufferFree(drop);
                } else {
                    PCI_LOG(m, "M%X: Dropping incoming packet for sess %02X %02X %02X %02X! (Packet data not available)",
                            PCI_MOD(m), (uint32_t)fr[3], (uint32_t)fr[4], (uint32_t)fr[5], (uint32_t)fr[6]);
                }
            }
            /* The copy must be complete before this write, since the frame belongs to the board
               again from here on. Neither f nor fr may be read afterwards. */
            fnWr(m, m->ctrl_regs->i2o_out_queue, v);
            fnFlush8240(m);
            if (msg) {
                PCI_LOG_PKT(m, pkt, "M%X: Queued incoming packet", PCI_MOD(m));
                fnDeliver(m, msg);
            }
            if (m->dead)
                return;
            /* A board that keeps posting frames never reports its queue
             * empty: after a pass's share the rest waits for the retry, so
             * the driver lock is let go in between. */
            if (++uTaken >= TOVK_PCI_RCV_PASS) {
                /* The flag is raised again by hand because the frames left in the queue may cause
                   no new interrupt; without it the retry would find the outer loop's condition
                   false and return. */
                m->i2o_post_pkt_ready = 1;
                pci_start_pkt_retry(m, PCI_RCV);
                return;
            }
        }
    }
}

/* Where a copy of uSize bytes at uOffset must end inside the window; a
 * board of type 2 also gets its padding bytes up to 128 there. */
static int fnOffsetFits(const tovk_module_info *m, uint32_t uOffset, uint32_t uSize, int bPadded)
{
    uint32_t uWindow = fnPort(m)->window_size;
    uint32_t uEnd = uSize;

    if (bPadded && m->board_type == 2) {
        uint32_t r = (uSize + 31u) & ~31u;

        uEnd = r > 128u ? r : 128u;
    }
    return uOffset <= uWindow && uEnd <= uWindow - uOffset;
}

/* Sends from the active ring until it is empty or the board has no free frame. Reading the in
   queue yields a frame: an offset in the board's memory window for I2O type 1, or the bus address
   of a host output frame for type 2. Writing the queue hands the filled frame over. */
static void pci_send_pkt_to_module_i2o(tovk_module_info *m)
{
    tovk_pci_port *p = fnPort(m);
    uint32_t n = fnFrames();

    if (m->dead || m->resetting)
        return;
    for (;;) {
        tovk_queue_info *q = m->next_queue_to_service;
        GDI_MESSAGE *msg = 0;
        uint8_t *pkt = 0;
        uint32_t uSize = 0, v;

        if (q == 0)
            return;
        if (pci_take_pkt(m, q, &msg, &pkt, &uSize) != PCI_TAKEN)
            continue;
        PCI_LOG_PKT(m, pkt, "M%X: Sending pkt len %04X prio %02X to (%02X %02X %02X %02X)", PCI_MOD(m), uSize,
                    (uint32_t)(pkt[2] & 0x40u), fnShownByte(q->m_addr.mm_bFacility),
                    fnShownByte(q->m_addr.mm_bChannel), fnShownByte(q->m_addr.mm_bModule),
                    (uint32_t)q->m_addr.mm_bMachine);
        if (uSize > TOVK_PCI_XMIT_MAX) {
            PCI_LOGC(m, "M%X: Transmit packet length %04X too big, skipping!", PCI_MOD(m), uSize);
            DRO_VAK_BufferFree(msg);
            pci_service_rule(m, q);
            continue;
        }
        /* The packet is taken before a frame is claimed, since a claimed frame would have to be
           given back if the queue turned out to be empty. Without a frame the packet goes back to
           its session. */
        v = fnRd(m, m->ctrl_regs->i2o_in_queue);
        if (v == TOVK_REFUSED) {
            PCI_LOG(m, "M%X: No free frames for sending.", PCI_MOD(m));
            pci_push_back(m, q, msg);
            if (!fnHwWait(m, &m->hw_xmit_wait_start_time, "I2O free frame", 1))
                pci_start_pkt_retry(m, PCI_SEND);
            return;
        }
        m->hw_xmit_wait_start_time = 0;
        m->retrying_xmit_in_progress = 0;
        if (m->i2o_enabled == 1) {
            /* The offset comes from the board and is checked before anything is copied. An offset
               that would leave the window means the board is not to be used further, while the
               packet returns to its session. */
            if (!fnOffsetFits(m, v, uSize, 1)) {
                PCI_LOGC(m, "M%X: Offset %08X, len %x, total size %X. Mismatch. Module marked as dead.", PCI_MOD(m),
                         v, uSize, p->window_size);
                pci_push_back(m, q, msg);
                fnFail(m, PCI_NOWAIT);
                return;
            }
            kerndep_memcpy_toio(p->memory_ptr + v, pkt, uSize);
            if (m->board_type == 2) {
                uint32_t r = (uSize + 31u) & ~31u;

                /* Touches one byte in each remaining 32-byte step up to 128. A 40-byte packet
                   gives r = 64, so bytes 64 and 96 are written; from 97 bytes on r is 128 and
                   nothing is added. */
                while (r < 128u) {
                    kerndep_writeb(0, p->memory_ptr + v + r);
                    r += 32u;
                }
            }
            fnWr(m, m->ctrl_regs->i2o_in_queue, v);
            PCI_LOG(m, "M%X: Packet transferred successfully.", PCI_MOD(m));
        } else {
            /* The low ten bits of the word are not part of the address, as they carry the length.
               They are masked off before the frame is looked up in the output run. */
            uint32_t uAddr = v & ~0x3FFu;
            const tovk_i2o_frame *f = fnFrameByAddr(p, n, n, uAddr);

            if (f == 0) {
                PCI_LOGC(m, "M%X: I2O physical buffer %08X not found, module marked as dead.", PCI_MOD(m), uAddr);
                pci_push_back(m, q, msg);
                fnFail(m, PCI_NOWAIT);
                return;
            }
            DRO_VAK_RtMemCopy(f->local_frame_addr, pkt, uSize);
            /* The length goes into the low bits as size minus one, so 64 bytes at 0x12340000 are
               queued as 0x1234003F. The copy above has to be finished first, since this write lets
               the board read the frame. */
            fnWr(m, m->ctrl_regs->i2o_in_queue, ((uSize - 1u) & 0x3FFu) | uAddr);
            fnFlush8240(m);
            PCI_LOG(m, "M%X: Packet queued successfully.", PCI_MOD(m));
        }
        DRO_VAK_BufferFree(msg);
        pci_service_rule(m, q);
    }
}

/* ------------------------------------------------------------------------
 * Non-I2O doorbell protocol
 * ---------------------------------------------------------------------- */

int pci_get_pkt_from_module_noni2o(tovk_module_info *m)
{
    uint32_t uPort = (uint32_t)m->pci_device_num;

    if (m->dead || m->resetting)
        return 1;
    if (!m->rcv_in_progress) {
        uint32_t uLen, uQMap;
        TOVKANOR_ADDRESS stDest;
        GDI_MESSAGE *msg = 0;
        uint8_t *pkt = 0;
        dstSession *s = 0;

        if (!m->rcv_pending)
            return 1;
        /* Receives and direct transfers give the board the same bus address, that of the port's
           transfer buffer, so only one may run at a time. The pending flag is left set, and the
           direct transfer takes the packet up when it ends. */
        if (m->direct_xfer_in_progress) {
            m->direct_xfer_retry |= TOVK_DXR_RCV_DEFERRED;
            return 1;
        }
        m->rcv_pending = 0;
        /* The length does not count the two length bytes here; they are added when the buffer is
           allocated and filled in by the host. The address word holds facility, channel, module
           and machine from the lowest byte up, so 0x00030201 is facility 1, channel 2, module 3. */
        uLen = fnRd(m, TOVK_PLX_RCV_LEN);
        uQMap = fnRd(m, TOVK_PLX_RCV_QMAP);
        PCI_LOG(m, "M%X: Reading pkt len %04X, qmap %08X (%02X %02X %02X %02X)", PCI_MOD(m), uLen, uQMap,
                uQMap & 0xFFu, (uQMap >> 8) & 0xFFu, (uQMap >> 16) & 0xFFu, uQMap >> 24);
        if (uLen > TOVK_PCI_RCV_MAX) {
            PCI_LOGC(m, "M%X: Receive packet length %04X too big! Module marked as dead.", PCI_MOD(m), uLen);
            fnFail(m, PCI_WAIT);
            return 1;
        }
        stDest.mm_bFacility = (uint8_t)uQMap;
        stDest.mm_bChannel = (uint8_t)(uQMap >> 8);
        stDest.mm_bModule = (uint8_t)(uQMap >> 16);
        stDest.mm_bMachine = (uint8_t)(uQMap >> 24);
        /* An address word of 0 marks a high-priority packet, just as fnQMapWord produces for
           sending. There is no destination to look up in that case, and the reserve pool may be
           used. */
        if (fnRcvBuffer(m, stDest, uQMap != 0, uQMap == 0, 0, uLen + 2u, &msg, &pkt, &s) != GDI_STS_OK) {
            /* The refusal ends this exchange: no receive is in progress and the board's
               announcement is used up. The result 0 lets the caller look for the next packet. */
            fnWr(m, TOVK_PLX_RCV_QMAP, TOVK_REFUSED);
            return 0;
        }
        DRO_VAK_RtPutLe16(pkt, uLen);
        fnWr(m, TOVK_PLX_RCV_QMAP, GDI_PHY_PCI_INT_GetPhyAddr(uPort));
        /* The message is kept in the module until rcv_done arrives. Whoever clears rcv_in_progress
           must also deliver or free it. The retry scheduled below keeps the timeout running if the
           board never reports completion. */
        m->rcv_in_progress = 1;
        m->cur_rcv_xfer_size = uLen;
        m->cur_rcv_xfer_MsgBuffer = msg;
        m->cur_rcv_xfer_buf = pkt + 2;
        pci_start_pkt_retry(m, PCI_RCV);
        return 0;
    }
    /* The data lies in the port's transfer buffer and is copied out before the message is
       delivered. After fnDeliver the message is no longer ours, so its fields in the module are
       given up beforehand. */
    if (m->rcv_done) {
        GDI_MESSAGE *msg = m->cur_rcv_xfer_MsgBuffer;

        m->hw_rcv_wait_start_time = 0;
        m->rcv_in_progress = 0;
        m->rcv_done = 0;
        GDI_PHY_PCI_INT_PostRcv(uPort, m->cur_rcv_xfer_buf, m->cur_rcv_xfer_size);
        m->cur_rcv_xfer_MsgBuffer = 0;
        PCI_LOG_PKT(m, m->cur_rcv_xfer_buf - 2, "M%X: Received packet", PCI_MOD(m));
        fnDeliver(m, msg);
        /* A direct transfer may be sleeping until the transfer buffer is free; this wakes it at
           once instead of leaving it to its one-second look. */
        if ((m->direct_xfer_retry & TOVK_DXR_WAITS_RCV) && m->dir_xfer_sleep_handle)
            GDI_SYS_Wakeup(m->dir_xfer_sleep_handle);
        return 0;
    }
    if (!fnHwWait(m, &m->hw_rcv_wait_start_time, "MH_XFERDONE", 0)) {
        pci_start_pkt_retry(m, PCI_RCV);
        return 1;
    }
    /* Reached only after the timeout has marked the module dead. The half-received packet is
       freed, and a waiting direct transfer is woken so that it sees the dead module. */
    m->rcv_in_progress = 0;
    if (m->cur_rcv_xfer_MsgBuffer)
        DRO_VAK_BufferFree(m->cur_rcv_xfer_MsgBuffer);
    m->cur_rcv_xfer_MsgBuffer = 0;
    if ((m->direct_xfer_retry & TOVK_DXR_WAITS_RCV) && m->dir_xfer_sleep_handle)
        GDI_SYS_Wakeup(m->dir_xfer_sleep_handle);
    return 1;
}

/* Builds the address word for the doorbell send from packet bytes 3 to 6, lowest first: 01 02 03
   00 gives 0x00030201. High-priority packets, with bit 0x40 in byte 2, carry 0 in its place. */
static uint32_t fnQMapWord(const uint8_t *pkt)
{
    if (pkt[2] & 0x40u)
        return 0;
    return (uint32_t)pkt[3] | ((uint32_t)pkt[4] << 8) | ((uint32_t)pkt[5] << 16) | ((uint32_t)pkt[6] << 24);
}

/* Sends in two steps that can be split over several calls: announce length and address once the
   board is ready, then copy the packet when the board has answered with an offset. If the answer
   is not there yet, the packet is parked in the module and a later call resumes at the waiting
   label. A queue whose packet was refused is skipped until the retry. */
void pci_send_pkt_to_module_noni2o(tovk_module_info *m)
{
    tovk_pci_port *p = fnPort(m);
    tovk_queue_info *q = 0, *qStart;
    GDI_MESSAGE *msg = 0;
    uint8_t *data = 0;
    uint32_t uLen = 0;

    if (m->dead || m->resetting)
        return;
    qStart = m->next_queue_to_service;
    /* An announced packet must be finished before another is started, since the board's answer
       belongs to it. Its message is in the module and no longer in the session. */
    if (m->retrying_xmit_in_progress) {
        q = m->retrying_xmit_xfer_queue;
        msg = m->cur_xmit_xfer_MsgBuffer;
        data = m->cur_xmit_xfer_buf;
        uLen = m->cur_xmit_xfer_size;
        qStart = q;
        goto waiting;
    }
    for (;;) {
        uint8_t *pkt = 0;
        uint32_t uSize = 0, uQMap;

        /* Idle: serve the head, skipping queues the board refused. */
        q = m->next_queue_to_service;
        if (q == 0)
            return;
        /* qStart marks where the turn began. Coming round to it again means that every queue was
           refused or skipped, and the loop ends with a retry instead of spinning. It is set anew
           after each packet that was dealt with, as that queue may have left the ring. */
        if (qStart == 0)
            qStart = q;
        {
            uint32_t uSkipped = 0;

            /* Bounded by the ring's size even when the turn's first queue
             * has left the ring meanwhile. */
            while (q->retry_in_progress) {
                m->next_queue_to_service = q = PCI_ACTIVE(q->active.next);
                if (q == qStart || ++uSkipped > m->num_queues) {
                    pci_start_pkt_retry(m, PCI_SEND);
                    return;
                }
            }
        }
        if (!m->xmit_ready) {
            if (!fnHwWait(m, &m->hw_xmit_wait_start_time, "HM_READY", 1))
                pci_start_pkt_retry(m, PCI_SEND);
            return;
        }
        m->hw_xmit_wait_start_time = 0;
        m->retrying_xmit_in_progress = 0;
        if (pci_take_pkt(m, q, &msg, &pkt, &uSize) != PCI_TAKEN) {
            qStart = m->next_queue_to_service;
            continue;
        }
        PCI_LOG_PKT(m, pkt, "M%X: Sending pkt len %04X, prio: %02X", PCI_MOD(m), uSize - 2u,
                    (uint32_t)(pkt[2] & 0x40u));
        if (uSize > TOVK_PCI_XMIT_MAX) {
            PCI_LOGC(m, "M%X: Transmit packet length %04X too big, skipping!", PCI_MOD(m), uSize);
            DRO_VAK_BufferFree(msg);
            pci_service_rule(m, q);
            qStart = m->next_queue_to_service;
            continue;
        }
        /* The doorbell protocol transfers the packet without its two length bytes; the length goes
           through a register instead. A 10-byte packet is announced as 8 bytes starting at offset
           2. */
        uLen = uSize - 2u;
        data = pkt + 2;
        /* Ready is used up by this announcement. The board has to raise it again before the next
           packet can be announced. */
        m->xmit_ready = 0;
        fnWr(m, TOVK_PLX_XMIT_LEN, uLen);
        uQMap = fnQMapWord(pkt);
        fnWr(m, TOVK_PLX_XMIT_QMAP, uQMap);
        PCI_LOG(m, "M%X: qmap: %08X (%02X %02X %02X %02X)", PCI_MOD(m), uQMap, uQMap & 0xFFu, (uQMap >> 8) & 0xFFu,
                (uQMap >> 16) & 0xFFu, uQMap >> 24);
waiting:
        if (!m->xmit_pending) {
            if (!fnHwWait(m, &m->hw_xmit_wait_start_time, "HM_RESPONSE", 1)) {
                /* Everything needed to resume is saved, as the local variables are gone when the
                   retry or the next interrupt calls again. The queue is saved too, so that
                   destroying its session can find and free the parked packet. */
                m->cur_xmit_xfer_size = uLen;
                m->cur_xmit_xfer_MsgBuffer = msg;
                m->cur_xmit_xfer_buf = data;
                m->retrying_xmit_xfer_queue = q;
                m->retrying_xmit_in_progress = 1;
                pci_start_pkt_retry(m, PCI_SEND);
            } else {
                /* The wait expired and the module is dead. The saved pointer is cleared before the
                   message goes back, so nobody else frees it. */
                m->cur_xmit_xfer_MsgBuffer = 0;
                pci_push_back(m, q, msg);
            }
            return;
        }
        m->hw_xmit_wait_start_time = 0;
        m->retrying_xmit_in_progress = 0;
        m->xmit_pending = 0;
        m->cur_xmit_xfer_MsgBuffer = 0;
        {
            /* The register that took the address word now holds the board's answer: the offset for
               the packet in its memory window, or TOVK_REFUSED. */
            uint32_t uOffset = fnRd(m, TOVK_PLX_XMIT_QMAP);

            if (uOffset == TOVK_REFUSED) {
                PCI_LOG(m, "M%X: Offset indicated rejection", PCI_MOD(m));
                pci_push_back(m, q, msg);
                /* The mark keeps this queue from being offered again during the turn while others
                   still get their chance. The retry handler clears the marks; a fresh one is
                   therefore always followed by a scheduled retry or by another queue's attempt. */
                q->retry_in_progress = 1;
                pci_pass_queue(m, q);
                if (m->next_queue_to_service == qStart) {
                    pci_start_pkt_retry(m, PCI_SEND);
                    return;
                }
                continue;
            }
            if (!fnOffsetFits(m, uOffset, uLen, 0)) {
                PCI_LOGC(m, "M%X: Offset %08X, len %x, total size %X. Mismatch. Module marked as dead.", PCI_MOD(m),
                         uOffset, uLen, p->window_size);
                pci_push_back(m, q, msg);
                fnFail(m, PCI_WAIT);
                return;
            }
            kerndep_memcpy_toio(p->memory_ptr + uOffset, data, uLen);
            /* The doorbell tells the board that the data is in its window, so it must come after
               the copy. */
            fnWr(m, TOVK_PLX_DOORBELL, 1);
            PCI_LOG(m, "M%X: Packet transferred successfully.", PCI_MOD(m));
            DRO_VAK_BufferFree(msg);
            msg = 0;
            pci_service_rule(m, q);
            qStart = m->next_queue_to_service;
        }
    }
}

/* ------------------------------------------------------------------------
 * Direct transfer
 * ---------------------------------------------------------------------- */

GDI_STS GDI_PHY_PCI_INT_DoDirectTransfer(uint32_t uModule, void *pvBuffer, uint32_t uLength, uint32_t uDirection,
                                         uint32_t uBoardAddress)
{
    tovk_module_info *m;
    uint32_t uPort, uRound, i;
    uint8_t bCsr = 0;
    GDI_STS sts = GDI_STS_OK;
    int bDone = 0;

    UTL_LOCK();
    m = fnModuleByNumber(uModule);
    if (m == 0 || m->dead) {
        UTL_UNLOCK();
        return GDI_STS_ADDRESS_INVALID;
    }
    if (m->i2o_enabled) {
        UTL_UNLOCK();
        return GDI_STS_REQUEST;
    }
    if (m->direct_xfer_in_progress) {
        UTL_UNLOCK();
        return GDI_STS_INUSE;
    }
    /* The transfer buffer is one page and the window the processor's own:
     * anything longer or further would touch memory the board does not
     * own. */
    if (uLength > kerndep_PAGE_SIZE() || uBoardAddress > fnPort(m)->window_size ||
        uLength > fnPort(m)->window_size - uBoardAddress) {
        UTL_UNLOCK();
        return GDI_STS_BUFFER_TOO_BIG;
    }
    uPort = (uint32_t)m->pci_device_num;
    if (m->rcv_in_progress) {
        GDI_SLEEP_HANDLE h = 0;

        /* Announces the wait, so that the receive path wakes this sleeper when it gives up the
           transfer buffer. A timeout of the one-second sleep is only a reason to look again; the
           loop ends when the receive is over or the module dead. */
        m->direct_xfer_retry |= TOVK_DXR_WAITS_RCV;
        sts = GDI_SYS_SleepHandleGet(&h);
        m->dir_xfer_sleep_handle = h;
        while (sts == GDI_STS_OK && m->rcv_in_progress && !m->dead) {
            sts = GDI_SYS_Sleep(h, 1000);
            if (sts == GDI_STS_TIMEOUT)
                sts = GDI_STS_OK;
        }
        if (h)
            GDI_SYS_SleepHandleFree(h);
        m->dir_xfer_sleep_handle = 0;
        m->direct_xfer_retry &= ~TOVK_DXR_WAITS_RCV;
        if (sts != GDI_STS_OK) {
            UTL_UNLOCK();
            return sts;
        }
        if (m->dead) {
            UTL_UNLOCK();
            return GDI_STS_ADDRESS_INVALID;
        }
    }
    m->direct_xfer_in_progress = 1;
    /* When writing, the data must be in the transfer buffer before the engine is started. When
       reading, it is copied out only after the done bit was seen, so a failed read leaves the
       caller's buffer untouched. */
    if (uDirection == 0)
        GDI_PHY_PCI_INT_PreSend(uPort, pvBuffer, uLength);
    fnWr(m, TOVK_PLX_DMA_MODE, 0x143u);
    fnWr(m, TOVK_PLX_DMA_HOST, GDI_PHY_PCI_INT_GetPhyAddr(uPort));
    fnWr(m, TOVK_PLX_DMA_BOARD, uBoardAddress);
    fnWr(m, TOVK_PLX_DMA_LEN, uLength);
    fnWr(m, TOVK_PLX_DMA_DIR, uDirection == 1 ? 8u : 0u);
    kerndep_writeb(3, fnRun(m) + TOVK_PLX_DMA_CSR);
    /* Polls for the done bit in at most four rounds of 100000 reads, with a 1 ms sleep after each
       round that did not see it. Short transfers thus finish without sleeping. */
    for (uRound = 0; uRound < 4 && !bDone; uRound++) {
        for (i = 0; i < 100000u; i++) {
            bCsr = kerndep_readb(fnRun(m) + TOVK_PLX_DMA_CSR);
            if (bCsr & 0x10u) {
                bDone = 1;
                break;
            }
        }
        if (!bDone) {
            GDI_SLEEP_HANDLE h = 0;

            if (GDI_SYS_SleepHandleGet(&h) == GDI_STS_OK) {
                GDI_SYS_Sleep(h, 1);
                GDI_SYS_SleepHandleFree(h);
            }
        }
    }
    kerndep_writeb(8, fnRun(m) + TOVK_PLX_DMA_CSR);
    if (bDone) {
        if (uDirection == 1)
            GDI_PHY_PCI_INT_PostRcv(uPort, pvBuffer, uLength);
    } else {
        PCI_LOG(m, "M%X: DMA timeout expired. Module marked as dead. %08X", PCI_MOD(m), (uint32_t)bCsr);
        fnFail(m, PCI_WAIT);
        sts = GDI_STS_FAILED;
    }
    m->direct_xfer_in_progress = 0;
    /* Packets announced during the transfer were left pending, and the transfer buffer is free
       again now. The in-progress flag has to be cleared first, or the receive would be deferred
       once more. */
    if (m->direct_xfer_retry & TOVK_DXR_RCV_DEFERRED)
        fnReceiveNonI2o(m);
    m->direct_xfer_retry = 0;
    UTL_UNLOCK();
    return sts;
}

/* ------------------------------------------------------------------------
 * Service and retry
 * ---------------------------------------------------------------------- */

static void fnReceiveModule(tovk_module_info *m)
{
    if (m->i2o_enabled)
        pci_get_pkt_from_module_i2o(m);
    else
        fnReceiveNonI2o(m);
}

static void fnReceivePass(void)
{
    uint32_t i;

    for (i = 0; i < pci_num_modules; i++)
        if (pci_module_info_list[i].mod_handle)
            fnReceiveModule(&pci_module_info_list[i]);
}

/* Covers doorbell modules only. I2O modules send from OnMsgAvailable and from the retry, as
   running out of frames is handled there by polling and not by an interrupt. */
static void fnSendPass(void)
{
    uint32_t i;

    PCI_LOG0("PCI - Checking for packets to send");
    for (i = 0; i < pci_num_modules; i++) {
        tovk_module_info *m = &pci_module_info_list[i];

        if (m->mod_handle && !m->i2o_enabled && (m->xmit_ready || m->xmit_pending) && !m->dead && !m->resetting)
            pci_send_pkt_to_module_noni2o(m);
    }
}

/* Second half of interrupt handling: StopInterrupts has set the flags, and this acts on them.
   Receiving comes first, so that boards waiting for a buffer are answered before new packets are
   offered to them. */
void GDI_PHY_PCI_INT_IntrHandler(int iUnused)
{
    (void)iUnused;
    if (!pci_pdm_ready || pci_module_info_list == 0)
        return;
    if (pci_num_modules) {
        PCI_LOG0("PCI - Checking for intr/pkts");
        fnReceivePass();
    }
    fnSendPass();
}

/* Runs the work that had to wait for a board. Each request flag is cleared before the work starts,
   because that work may have to ask for yet another retry and the new request must survive. */
void GDI_PHY_PCI_INT_PacketRetry(void)
{
    uint32_t i;

    UTL_LOCK();
    for (i = 0; pci_module_info_list && i < pci_num_modules; i++) {
        tovk_module_info *m = &pci_module_info_list[i];

        if (m->mod_handle == 0)
            continue;
        if (m->need_pkt_send_retry) {
            m->need_pkt_send_retry = 0;
            if (!m->dead && !m->resetting) {
                if (m->i2o_enabled) {
                    pci_send_pkt_to_module_i2o(m);
                } else {
                    tovk_queue_info *q = m->next_queue_to_service;

                    if (q) {
                        /* Gives all refused queues a fresh chance. If the marks stayed, the send
                           code would skip every one of them and only schedule the next retry. */
                        do {
                            q->retry_in_progress = 0;
                            q = PCI_ACTIVE(q->active.next);
                        } while (q && q != m->next_queue_to_service);
                    }
                    pci_send_pkt_to_module_noni2o(m);
                }
            }
        }
        if (m->need_pkt_rcv_retry) {
            m->need_pkt_rcv_retry = 0;
            fnReceiveModule(m);
        }
    }
    UTL_UNLOCK();
}

/* ------------------------------------------------------------------------
 * Session callbacks
 * ---------------------------------------------------------------------- */

static tovk_queue_info *fnSlotOf(dstSession *hSession)
{
    return TOVK_RING_SLOT_OF(hSession, pci_module_info_list, PCI_MODULES_BYTES(), tovk_module_info, tovk_queue_info);
}

/* Gives a new session a free slot in its module, links the slot into the ring of used queues and
   makes it the session's instance value. The queue joins the active ring only when a message
   arrives. A null module or a full slot table fails the creation and leaves nothing behind. */
GDI_STS GDI_PHY_PDM_PCI_OnSessionCreate(dstSession *hSession, void *pvInstanceValue)
{
    tovk_module_info *m = (tovk_module_info *)pvInstanceValue;
    tovk_queue_info *q = 0;
    uint32_t i;

    UTL_LOCK();
    for (i = 0; m && i < TOVK_PCI_QUEUES; i++) {
        if (m->queues[i].sess_handle == 0) {
            q = &m->queues[i];
            break;
        }
    }
    if (q == 0) {
        PCI_LOG0("Phy-Pci Max sessions exceeded for module %X", m ? PCI_MOD(m) : 0u);
        UTL_UNLOCK();
        return GDI_STS_FAILED;
    }
    /* The clean slot guarantees unlinked ring fields and no old refusal mark. A non-null
       sess_handle is what marks the slot as taken. */
    DRO_VAK_RtMemFill(q, 0, sizeof(*q));
    q->sess_handle = hSession;
    q->mod = m;
    fnGenericVELR_SessionInstanceSet(hSession, q);
    fnGeneric_VELR_SessionBufferPoolSet(hSession, default_phy_pci_bufferpool);
    if (fnGenericVELR_SessionAddressGet(hSession, &q->m_addr) == GDI_STS_OK) {
        if (fnPktVersion0()) {
            q->m_addr.mm_bChannel &= 0x7Fu;
            q->m_addr.mm_bModule &= 0x7Fu;
        }
        DRO_VAK_HistoryBufAllocPhy(q->m_addr.mm_bModule, q->m_addr.mm_bChannel);
    }
    m->used_queues = PCI_USED(tovk_ring_add_first(TOVK_RING_LINK(m->used_queues, used), &q->used));
    m->num_queues++;
    fnGeneric_VELR_SessionServerCallbackSet(hSession, GDI_PHY_PDM_PCI_OnServerCallback);
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Undoes the creation: the slot leaves both rings and is zeroed, which makes it free again. The
   history buffer is released first, since its key is the address stored in the slot. */
void GDI_PHY_PDM_PCI_OnSessionDestroy(dstSession *hSession)
{
    tovk_queue_info *q;
    tovk_module_info *m;

    if (!pci_pdm_init)
        return;
    UTL_LOCK();
    q = fnSlotOf(hSession);
    if (q == 0 || q->sess_handle != hSession) {
        PCI_LOG0("Phy-Pci OnSessionDestroy mismatch");
        UTL_UNLOCK();
        return;
    }
    m = q->mod;
    DRO_VAK_HistoryBufFree(q->m_addr.mm_bModule, q->m_addr.mm_bChannel);
    m->used_queues = PCI_USED(tovk_ring_remove(TOVK_RING_LINK(m->used_queues, used), &q->used));
    pci_rm_queue_from_active(m, q);
    /* The parked packet refers to the slot that is about to be zeroed. Without this the next send
       call would resume with a queue that no longer exists. */
    if (m->retrying_xmit_in_progress && m->retrying_xmit_xfer_queue == q) {
        /* The packet the board was asked to take goes with its session. */
        if (m->cur_xmit_xfer_MsgBuffer)
            DRO_VAK_BufferFree(m->cur_xmit_xfer_MsgBuffer);
        m->cur_xmit_xfer_MsgBuffer = 0;
        m->retrying_xmit_xfer_queue = 0;
        m->retrying_xmit_in_progress = 0;
        m->hw_xmit_wait_start_time = 0;
    }
    DRO_VAK_RtMemFill(q, 0, sizeof(*q));
    m->num_queues--;
    fnGenericVELR_SessionInstanceSet(hSession, 0);
    UTL_UNLOCK();
}

/* Called when a session has something to send. It links the queue and tries to send at once; a
   queue that is already linked is left to the pass or retry that will reach it. */
void GDI_PHY_PDM_PCI_OnMsgAvailable(dstSession *hSession)
{
    tovk_queue_info *q;
    tovk_module_info *m;

    UTL_LOCK();
    q = fnSlotOf(hSession);
    if (q == 0) {
        PCI_LOG0("M%X: Phy-Pci OnMsgAvailable - q mismatch, q is NULL", 0u);
        goto out;
    }
    m = q->mod;
    if (q->sess_handle != hSession || m == 0) {
        PCI_LOG0("M%X: Phy-Pci OnMsgAvailable - q mismatch, sesshandle 0x%p", m ? PCI_MOD(m) : 0u,
                 (void *)q->sess_handle);
        goto out;
    }
    PCI_LOG(m, "M%X: Phy-Pci OnMsgAvailable", PCI_MOD(m));
    if (tovk_driver_unload) {
        PCI_LOGC(m, "Packet sent to PHY PDM M%X during driver shutdown.", PCI_MOD(m));
        goto out;
    }
    if (tovk_ring_linked(&q->active)) {
        if (!m->i2o_enabled && m->retrying_xmit_in_progress && m->retrying_xmit_xfer_queue == q)
            goto out;
        PCI_LOG(m, "M%X: OnMsgAvailable - already queued for (%02X %02X)", PCI_MOD(m),
                fnShownByte(q->m_addr.mm_bFacility), fnShownByte(q->m_addr.mm_bChannel));
        goto out;
    }
    pci_add_queue_to_active(m, q);
    if (!pci_pdm_ready)
        pci_start_pkt_retry(m, PCI_SEND);
    else if (m->i2o_enabled) {
        /* With a retry already requested the board had no free frame a moment ago. The queue is
           linked, so that retry will serve it, and asking the board again now would gain nothing. */
        if (!m->need_pkt_send_retry && !m->dead && !m->resetting)
            pci_send_pkt_to_module_i2o(m);
    } else if (!m->dead && !m->resetting) {
        pci_send_pkt_to_module_noni2o(m);
    }
out:
    UTL_UNLOCK();
}

/* Carries out requests made on a session but aimed at its whole module: reset, deactivation and a
   status report. Reset and deactivation therefore affect all sessions of the module. */
GDI_STS GDI_PHY_PDM_PCI_OnServerCallback(dstSession *hSession, uint32_t uCommand, void *pvArgument)
{
    tovk_queue_info *q;
    tovk_module_info *m;
    GDI_STS sts;

    UTL_LOCK();
    q = fnSlotOf(hSession);
    m = q ? q->mod : 0;
    UTL_UNLOCK();
    if (q == 0) {
        DRO_VAK_printf("PHY PCI O_S_Callback - q NULL.\n");
        return GDI_STS_FAILED;
    }
    if (m == 0) {
        DRO_VAK_printf("PHY PCI O_S_Callback - mod NULL.\n");
        return GDI_STS_FAILED;
    }
    switch (uCommand) {
    case GDI_SESS_SERV_CB_RESET: {
        uint32_t uVersion = tovk_config_info.pkt_version;
        uint32_t uPort = (uint32_t)m->pci_device_num;

        UTL_LOCK();
        if (!m->dead)
            pci_destroy_module(m, PCI_WAIT);
        /* The destroy call switched off I2O and the interrupt and set dead. The mark is lifted
           before the reset, because pci_i2o_enable at its end does nothing for a dead module. The
           reset range is this one port, and the version it reports goes to a local variable only. */
        m->dead = 0;
        sts = pci_reset_range(uPort, uPort, 0, &uVersion);
        UTL_UNLOCK();
        if (sts == GDI_STS_OK)
            return fnGeneric_VELR_ModuleStateSet(PCI_MOD(m), 1);
        return sts;
    }
    case GDI_SESS_SERV_CB_DEACTIVATE:
        UTL_LOCK();
        if (!m->dead)
            pci_destroy_module(m, PCI_WAIT);
        /* Besides being dead, the module is now marked for a full restart: the next hardware reset
           checks the board's identity and may rewrite its configuration registers. */
        m->deactivated = 1;
        UTL_UNLOCK();
        return GDI_STS_OK;
    case GDI_SESS_SERV_CB_STATUS: {
        dstSessionServerStatus *st = (dstSessionServerStatus *)pvArgument;
        const tovk_pci_port *p;

        if (st == 0) {
            DRO_VAK_printf("PHY PCI OSC/StatusGet - ServerStat Struct NULL.\n");
            return GDI_STS_FAILED;
        }
        UTL_LOCK();
        p = fnPort(m);
        st->bus_type = 2;
        st->hw_type = p->device_id;
        st->hw_id = p->serial_number;
        st->pci_info.vend_id = p->vendor_id;
        st->pci_info.dev_id = p->device_id;
        st->pci_info.sub_vend_id = p->subsystem_vendor_id;
        st->pci_info.sub_id = p->subsystem_id;
        st->pci_info.interf_type = p->interface_type;
        st->hw_resource_info.runtime_start = p->runtime_val;
        st->hw_resource_info.runtime_size = p->runtime_size;
        st->hw_resource_info.mem_start = p->memory_val;
        st->hw_resource_info.mem_size = p->memory_size;
        st->hw_resource_info.modctrl_start = p->modctrl_val;
        st->hw_resource_info.modctrl_size = p->modctrl_size;
        st->hw_resource_info.io_start = p->port;
        st->hw_resource_info.io_size = p->io_size;
        st->hw_resource_info.irq = p->irq_num;
        DRO_VAK_RtMemFill(st->private_info, 0, sizeof(st->private_info));
        UTL_UNLOCK();
        return GDI_STS_OK;
    }
    default:
        return GDI_STS_INVALID_VALUE;
    }
}

/* ------------------------------------------------------------------------
 * Reset
 * ---------------------------------------------------------------------- */

static int fnTakesPart(uint32_t i)
{
    return tovk_pci_ports[i].info == TOVK_PORT_SINGLE || tovk_pci_ports[i].info == TOVK_PORT_CHILD;
}

static void fnSleepMS(uint32_t uMS)
{
    GDI_SLEEP_HANDLE h = 0;

    if (GDI_SYS_SleepHandleGet(&h) == GDI_STS_OK) {
        GDI_SYS_Sleep(h, uMS);
        GDI_SYS_SleepHandleFree(h);
    } else {
        /* Without a sleep handle the wait is spent in kerndep_delay, so that the board still gets
           its time. */
        kerndep_delay(cvt_ms_to_ticks(uMS));
    }
}

/* Finds the register that a board fills with its serial word once it is running. Processors behind
   a bridge use the bridge's window, one word each, so processor 2 is at TOVK_BRIDGE_SERIAL + 8. */
static uint32_t fnSerialReg(const tovk_pci_port *p, uint8_t **ppBase)
{
    switch (p->board_type) {
    case 0:
        *ppBase = p->runtime_ptr;
        return TOVK_PLX_SERIAL;
    case 1:
    case 3:
        *ppBase = tovk_pci_ports[p->parent_device_num].runtime_ptr;
        return TOVK_BRIDGE_SERIAL + 4u * p->cpu_num;
    case 2:
        *ppBase = p->runtime_ptr;
        return TOVK_8240_SERIAL;
    default:
        *ppBase = p->runtime_ptr;
        return TOVK_8245_SERIAL;
    }
}

/* Discards what the sessions of a module still had waiting and empties its active ring. The walk
   follows the used ring, which stays unchanged, and ends when it is back at its first queue. */
static void fnPurgeQueues(tovk_module_info *m)
{
    tovk_queue_info *q = m->used_queues;

    if (q == 0)
        return;
    do {
        uint32_t uCount = 0;

        fnGeneric_VELR_MsgPurge(q->sess_handle, 0, &uCount);
        pci_rm_queue_from_active(m, q);
        q = PCI_USED(q->used.next);
    } while (q && q != m->used_queues);
    m->next_queue_to_service = 0;
}

static void fnNullModule(uint32_t i)
{
    DRO_VAK_printf("PCI index %d maps to NULL module on reset\n", (int)i);
}

/* The bridge bit of a processor: module control register 0x10 or the
 * bridge's configuration register 0xD8. */
static void fnBridgeReset(uint32_t i, int bAssert, int bInitial, int bRestore)
{
    tovk_pci_port *p = &tovk_pci_ports[i];
    tovk_pci_port *b = &tovk_pci_ports[p->parent_device_num];

    /* Without a module control window, on the first reset or when restoring, bit 0 of the
       configuration register resets, and setting it asserts. In the module control register each
       processor has its own bit with the opposite sense: for processor 2 clearing 0x4 asserts the
       reset and setting it releases it. */
    if (b->modctrl_ptr == 0 || bInitial || bRestore) {
        uint32_t v = 0;

        /* The configuration bit is shared by the whole bridge, so when the boards of one are first
           reset a single write on behalf of processor 0 is enough. */
        if (b->modctrl_ptr && bInitial && p->cpu_num != 0)
            return;
        GDI_PHY_PCI_INT_ConfigSpaceRead(p->parent_device_num, 0xD8, &v, 4);
        v = bAssert ? (v | 1u) : (v & ~1u);
        GDI_PHY_PCI_INT_ConfigSpaceWrite(p->parent_device_num, 0xD8, &v, 4);
        return;
    }
    {
        uint32_t v = kerndep_readl(b->modctrl_ptr + TOVK_MODCTRL_RESET);
        uint32_t bit = 1u << p->cpu_num;

        kerndep_writel(bAssert ? (v & ~bit) : (v | bit), b->modctrl_ptr + TOVK_MODCTRL_RESET);
    }
}

/* Counterpart of fnSaveConfig. The six base addresses are at offsets 16 to 36 in steps of 4. The
   command register comes last, since it switches on the decoding of the windows, which should not
   happen before their addresses are back. */
static void fnRestoreSaved(uint32_t i, const tovk_module_info *m)
{
    uint32_t k;

    PCI_LOG0("Restoring configuration space registers");
    GDI_PHY_PCI_INT_ConfigSpaceWrite(i, 12, &m->saved_cache_etc, 4);
    for (k = 0; k < 6; k++)
        GDI_PHY_PCI_INT_ConfigSpaceWrite(i, 16u + 4u * k, &m->saved_base_addrs[k], 4);
    GDI_PHY_PCI_INT_ConfigSpaceWrite(i, 60, &m->saved_intr_line, 1);
    GDI_PHY_PCI_INT_ConfigSpaceWrite(i, 4, &m->saved_cmd_reg, 2);
}

/* Resets the processors among the ports uFirst to uLast and waits for each to report its serial
   word. bInitial means that no modules exist yet, so only port records are touched; otherwise the
   modules are quieted, cleaned and brought back with I2O. *puPktVersion is set to 0 if a board
   cannot do more and is otherwise left alone. */
GDI_STS pci_reset_range(uint32_t uFirst, uint32_t uLast, int bInitial, uint32_t *puPktVersion)
{
    GDI_STS sts = GDI_STS_OK;
    uint32_t i, uCounted = 0, t0;
    int bMethodB = tovk_config_info.do_initial_reset != 0, bRestore = 0;

    if (tovk_pci_ports == 0)
        return GDI_STS_OK;
    if (uLast >= tovk_num_pci_ports)
        uLast = tovk_num_pci_ports ? tovk_num_pci_ports - 1u : 0;
    /* With do_initial_reset off the boards are only asked to restart, by command and doorbell or,
       for type 0, by a value in a register. With it on, the hardware is held in reset and released
       again. Both ways then share the wait for the serial words. */
    if (!bMethodB) {
        for (i = uFirst; i <= uLast && i < tovk_num_pci_ports; i++) {
            tovk_pci_port *p = &tovk_pci_ports[i];

            if (!fnTakesPart(i))
                continue;
            if (!bInitial) {
                tovk_module_info *m = port_to_module[i];

                if (m == 0) {
                    fnNullModule(i);
                    continue;
                }
                m->xmit_ready = m->xmit_pending = m->rcv_pending = m->rcv_done = 0;
                m->i2o_cmd_ready = m->i2o_post_pkt_ready = 0;
                m->resetting = 2;
                fnPurgeQueues(m);
            }
            /* 0 means that the board has not reported yet, both here and in its register. Both
               must be cleared before the restart, or the wait below would accept the old word. */
            p->serial_number = 0;
            if (p->board_type == 0) {
                kerndep_writel(0, p->runtime_ptr + TOVK_PLX_SERIAL);
                kerndep_writel(0x1234u, p->runtime_ptr + TOVK_PLX_ID);
            } else {
                uint8_t *base;
                uint32_t r = fnSerialReg(p, &base);

                if (p->board_type == 2 || p->board_type == 4)
                    jtag_save_restore(i, 1);
                kerndep_writel(0, base + r);
                kerndep_writel(6u, p->runtime_ptr + p->ctrl_regs->i2o_p2l_command);
                kerndep_writel(1u, p->runtime_ptr + p->ctrl_regs->outgoing_doorbell);
            }
            uCounted++;
        }
    } else {
        if (!bInitial) {
            for (i = uFirst; i <= uLast && i < tovk_num_pci_ports; i++) {
                tovk_pci_port *p = &tovk_pci_ports[i];
                tovk_module_info *m;
                uint16_t v = 0, d = 0, sv = 0, sd = 0;
                uint32_t uBoardFirst = i, uBoardCount = 1, k;
                int bAll = 1;

                if (!fnTakesPart(i))
                    continue;
                m = port_to_module[i];
                if (m == 0) {
                    fnNullModule(i);
                    continue;
                }
                /* Only a module that was deactivated gets the identity check and the restoring of
                   its registers, as its board may have been exchanged meanwhile. A mismatch ends
                   the whole call before any hardware is reset. */
                if (!m->deactivated)
                    continue;
                GDI_PHY_PCI_INT_ConfigSpaceRead(i, 0, &v, 2);
                GDI_PHY_PCI_INT_ConfigSpaceRead(i, 2, &d, 2);
                GDI_PHY_PCI_INT_ConfigSpaceRead(i, 0x2C, &sv, 2);
                GDI_PHY_PCI_INT_ConfigSpaceRead(i, 0x2E, &sd, 2);
                if (v != p->vendor_id || d != p->device_id || sv != p->subsystem_vendor_id ||
                    sd != p->subsystem_id) {
                    if (v != p->vendor_id)
                        DRO_VAK_printf("Board has bad vendor ID %04X\n", (uint32_t)v);
                    else if (d != p->device_id)
                        DRO_VAK_printf("Board has bad device ID %04X\n", (uint32_t)d);
                    else if (sv != p->subsystem_vendor_id)
                        DRO_VAK_printf("Board has bad subsystem vendor ID %04X\n", (uint32_t)sv);
                    else
                        DRO_VAK_printf("Board has bad subsystem ID %04X\n", (uint32_t)sd);
                    if (!m->dead)
                        pci_destroy_module(m, PCI_WAIT);
                    return GDI_STS_ADDRESS_INVALID;
                }
                if (p->info == TOVK_PORT_CHILD) {
                    uBoardFirst = tovk_pci_ports[p->parent_device_num].parent_device_num;
                    uBoardCount = tovk_pci_ports[p->parent_device_num].cpu_num;
                }
                /* Configuration registers belong to the whole board, so they are rewritten only
                   when all its processors are deactivated. With two processors both marked, the
                   first reset restores the registers and clears both marks; with one still
                   running, only that module's own mark is cleared. */
                for (k = uBoardFirst; k < uBoardFirst + uBoardCount; k++) {
                    tovk_module_info *o = port_to_module[k];

                    if (o == 0 || !o->deactivated)
                        bAll = 0;
                }
                m->deactivated = 0;
                for (k = uBoardFirst; k < uBoardFirst + uBoardCount; k++)
                    if (port_to_module[k] && port_to_module[k] != m && bAll)
                        port_to_module[k]->deactivated = 0;
                bRestore = bAll;
                if (bAll)
                    fnRestoreSaved(i, m);
            }
        }
        for (i = uFirst; i <= uLast && i < tovk_num_pci_ports; i++) {
            tovk_pci_port *p = &tovk_pci_ports[i];

            if (!fnTakesPart(i))
                continue;
            if (!bInitial && port_to_module[i])
                port_to_module[i]->resetting = 1;
            PCI_LOG0("Resetting module with ven %04X dev %04X subven %04X subsys %04X at bus %u dev %u func %u and CPU %d",
                     (uint32_t)p->vendor_id, (uint32_t)p->device_id, (uint32_t)p->subsystem_vendor_id,
                     (uint32_t)p->subsystem_id, (uint32_t)p->bus_num, (uint32_t)p->dev_num, (uint32_t)p->func_num,
                     (int)p->cpu_num);
            p->serial_number = 0;
            switch (p->board_type) {
            case 0:
                /* The reset bit wipes registers in the board's own window, so they are saved
                   before it is set and written back after it is released below. The configuration
                   snapshots of types 2 and 4 serve the same purpose. */
                sorvik_plx_snapshot(i, 0);
                kerndep_writel(0, p->runtime_ptr + TOVK_PLX_SERIAL);
                kerndep_writel(kerndep_readl(p->runtime_ptr + TOVK_PLX_RESET) | 0x40000000u,
                               p->runtime_ptr + TOVK_PLX_RESET);
                break;
            case 1:
            case 3: {
                uint8_t *base;
                uint32_t r = fnSerialReg(p, &base);

                kerndep_writel(0, base + r);
                fnBridgeReset(i, 1, bInitial, bRestore);
                break;
            }
            case 2:
                jtag_save_restore(i, 0);
                kerndep_writel(0, p->runtime_ptr + TOVK_8240_SERIAL);
                save_pci_config_space(i, 3);
                if (!(kerndep_readb(p->runtime_ptr + TOVK_8240_RESET_STATE) & 0x10u))
                    kerndep_writeb(2, p->runtime_ptr + TOVK_8240_RESET);
                break;
            default:
                kerndep_writel(0, p->runtime_ptr + TOVK_8245_SERIAL);
                save_pci_config_space(i, 2);
                kerndep_writel(0, p->runtime_ptr + TOVK_8245_RESET);
                break;
            }
        }
        /* One wait serves all boards: the first loop puts each into reset, and only after these
           100 ms does the next loop release them. */
        fnSleepMS(100);
        for (i = uFirst; i <= uLast && i < tovk_num_pci_ports; i++) {
            tovk_pci_port *p = &tovk_pci_ports[i];

            if (!fnTakesPart(i))
                continue;
            switch (p->board_type) {
            case 0:
                kerndep_writel(kerndep_readl(p->runtime_ptr + TOVK_PLX_RESET) & ~0x40000000u,
                               p->runtime_ptr + TOVK_PLX_RESET);
                sorvik_plx_snapshot(i, 1);
                break;
            case 1:
            case 3:
                fnBridgeReset(i, 0, bInitial, bRestore);
                break;
            case 2:
                restore_pci_config_space(i, 3, 0);
                kerndep_writeb(2, p->runtime_ptr + TOVK_8240_RESET);
                break;
            default:
                restore_pci_config_space(i, 2, 0);
                kerndep_writel(0xFFFFFFFFu, p->runtime_ptr + TOVK_8245_RESET);
                break;
            }
            uCounted++;
            if (!bInitial) {
                tovk_module_info *m = port_to_module[i];

                if (m == 0) {
                    fnNullModule(i);
                    continue;
                }
                /* Everything a transfer left behind refers to the state before the reset. Flags
                   and wait times are cleared, and messages parked for the board are freed, as it
                   will never finish them. */
                m->xmit_ready = m->xmit_pending = m->rcv_pending = m->rcv_done = 0;
                m->i2o_cmd_ready = m->i2o_post_pkt_ready = 0;
                m->need_pkt_send_retry = m->need_pkt_rcv_retry = 0;
                m->direct_xfer_in_progress = 0;
                m->direct_xfer_retry = 0;
                m->hw_xmit_wait_start_time = m->hw_rcv_wait_start_time = 0;
                if (m->retrying_xmit_in_progress && m->cur_xmit_xfer_MsgBuffer)
                    DRO_VAK_BufferFree(m->cur_xmit_xfer_MsgBuffer);
                m->retrying_xmit_in_progress = 0;
                m->cur_xmit_xfer_MsgBuffer = 0;
                if (m->rcv_in_progress && m->cur_rcv_xfer_MsgBuffer)
                    DRO_VAK_BufferFree(m->cur_rcv_xfer_MsgBuffer);
                m->rcv_in_progress = 0;
                m->cur_rcv_xfer_MsgBuffer = 0;
                fnPurgeQueues(m);
            }
        }
    }
    if (uCounted == 0)
        return GDI_STS_OK;
    t0 = GDI_SYS_ClockMillisecondGet();
    for (;;) {
        int bPending = 0;
        uint32_t uElapsed = GDI_SYS_ClockMillisecondGet() - t0;

        for (i = uFirst; i <= uLast && i < tovk_num_pci_ports; i++) {
            tovk_pci_port *p = &tovk_pci_ports[i];
            uint8_t *base;
            uint32_t r, w;

            if (!fnTakesPart(i) || p->serial_number != 0)
                continue;
            if (!bInitial && port_to_module[i] == 0)
                continue;
            /* These boards get their configuration registers back with bus mastering enabled
               before their window is read. Nothing is read in the first 1 ms or so after the
               release; the port simply stays pending. */
            if (bMethodB && (p->board_type == 2 || p->board_type == 4)) {
                if (uElapsed <= 1) {
                    bPending = 1;
                    continue;
                }
                restore_pci_config_space(i, p->board_type == 2 ? 3u : 2u, 1);
            }
            r = fnSerialReg(p, &base);
            w = kerndep_readl(base + r);
            p->serial_number = w;
            if (w == 0) {
                bPending = 1;
                continue;
            }
            /* The processor's own mask register is closed here, since its interrupts are
               controlled through the bridge's enable register. */
            if ((p->board_type == 1 || p->board_type == 3))
                kerndep_writel(kerndep_readl(p->runtime_ptr + p->ctrl_regs->omimr) | 0x2Bu,
                               p->runtime_ptr + p->ctrl_regs->omimr);
            PCI_LOG0("Serial #%04X, switch %02X, hw cap %02X for bus %u dev %u func %u and CPU %d", w & 0xFFFFu,
                     w >> 24, (w >> 16) & 0xFFu, (uint32_t)p->bus_num, (uint32_t)p->dev_num, (uint32_t)p->func_num,
                     (int)p->cpu_num);
            /* A read of all ones is what PCI returns when no device answers. On the first reset
               the port's state is moved on by one, which takes it out of fnTakesPart; this relies
               on each error state being numbered directly after the good one. DriverReinit turns
               such ports back. */
            if (w == 0xFFFFFFFFu) {
                if (bInitial) {
                    PCI_LOG0("Serial number register contents invalid. Probable bus configuration error. Module dead.");
                    p->info++;
                    if (tovk_config_info.stop_hist_mod_term)
                        DRO_VAK_HistoryDisable();
                } else {
                    tovk_module_info *m = port_to_module[i];

                    PCI_LOG(m, "M%X: Serial number register contents invalid. Probable bus configuration error. Module marked as dead.",
                            PCI_MOD(m));
                    fnFail(m, PCI_WAIT);
                }
                sts = GDI_STS_FAILED;
                continue;
            }
            /* Without bit 0x10000 the board knows only version 0, and one such board decides for
               all. The word 0x05031234 has the bit set and leaves the version as it was. */
            if (!(w & 0x10000u))
                *puPktVersion = 0;
            /* Interrupts were switched off when the module was destroyed. On a first reset this is
               left to discovery, once the port has a module to receive the flags. */
            if (!bInitial)
                GDI_PHY_PCI_INT_EnableHWIntr(i);
        }
        if (!bPending)
            break;
        /* Ports that still show 0 after ten seconds are given up one by one. Those that reported
           in time stay usable although the call returns GDI_STS_FAILED. */
        if (GDI_SYS_ClockMillisecondGet() - t0 > 10000u) {
            for (i = uFirst; i <= uLast && i < tovk_num_pci_ports; i++) {
                tovk_pci_port *p = &tovk_pci_ports[i];

                if (!fnTakesPart(i) || p->serial_number != 0)
                    continue;
                if (bInitial) {
                    PCI_LOG0("Serial # failure for bus %u dev %u func %u and CPU %d, module dead",
                             (uint32_t)p->bus_num, (uint32_t)p->dev_num, (uint32_t)p->func_num, (int)p->cpu_num);
                    p->info++;
                    if (tovk_config_info.stop_hist_mod_term)
                        DRO_VAK_HistoryDisable();
                } else if (port_to_module[i]) {
                    tovk_module_info *m = port_to_module[i];

                    PCI_LOG(m, "M%X: Reset serial # failure. Module marked as dead.", PCI_MOD(m));
                    fnFail(m, PCI_WAIT);
                }
                sts = GDI_STS_FAILED;
            }
            break;
        }
        fnSleepMS(10);
    }
    if (!bInitial) {
        for (i = uFirst; i <= uLast && i < tovk_num_pci_ports; i++) {
            tovk_module_info *m = port_to_module[i];

            if (m == 0)
                continue;
            /* Must precede the I2O handshake: while it is 1, the status code ignores boards of
               types 2 and 4 and their answer would go unseen. */
            m->resetting = 0;
            if (!m->dead) {
                pci_i2o_enable(m);
                if (m->dead)
                    sts = GDI_STS_INIT;
            }
        }
    }
    return sts;
}

/* ------------------------------------------------------------------------
 * Packet version, discovery, removal
 * ---------------------------------------------------------------------- */

void GDI_PHY_INT_SetPktVersion(uint32_t uVersion)
{
    tovk_config_info.pkt_version = uVersion;
    fnVELR_AddressGeometrySet(uVersion);
}

/* Resets all boards before any module exists and finds the packet version that all of them can
   handle. Starting from the configured version, the reset lowers it to 0 when a board lacks the
   capability. Individual board failures do not fail this step; their ports are merely left out
   later. */
GDI_STS GDI_SYS_PHY_PCI_HWCapVerify(void)
{
    uint32_t uVersion;

    if (!pci_pdm_init)
        return GDI_STS_OK;
    UTL_LOCK();
    uVersion = tovk_config_info.pkt_version;
    if (tovk_num_pci_ports)
        pci_reset_range(0, tovk_num_pci_ports - 1u, 1, &uVersion);
    if (uVersion == 0xFFFFFFFFu) {
        DRO_VAK_printf("No compatible packet version found for modules\n");
        UTL_UNLOCK();
        return GDI_STS_FAILED;
    }
    /* The router takes the version over at discovery, once its own
     * sessions exist (as the ISA transport's choice does). */
    tovk_config_info.pkt_version = uVersion;
    PCI_LOG0("Tovkanor packet version %u selected", uVersion);
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Hands the chosen version to the router, which recomputes its addresses from the previous one.
   Does nothing when both already agree, so it may be called repeatedly. */
static GDI_STS fnPktVersionApply(void)
{
    uint32_t uPrevious = gstVELRConfig.pkt_version;
    GDI_STS sts;

    if (tovk_config_info.pkt_version == uPrevious)
        return GDI_STS_OK;
    gstVELRConfig.pkt_version = tovk_config_info.pkt_version;
    gstUTLConfig.pkt_version = tovk_config_info.pkt_version;
    sts = GDI_PHY_VELR_ReinitVELRAddrs(uPrevious);
    if (sts != GDI_STS_OK)
        DRO_VAK_printf("PCI: packet version %u could not be set: %s\n", tovk_config_info.pkt_version,
                       UTL_STSNAME(sts));
    return sts;
}

/* Taken once per module at discovery, while the registers are known to work, and used by
   fnRestoreSaved after a deactivation. */
static void fnSaveConfig(tovk_module_info *m, uint32_t i)
{
    uint32_t k;

    GDI_PHY_PCI_INT_ConfigSpaceRead(i, 12, &m->saved_cache_etc, 4);
    for (k = 0; k < 6; k++)
        GDI_PHY_PCI_INT_ConfigSpaceRead(i, 16u + 4u * k, &m->saved_base_addrs[k], 4);
    GDI_PHY_PCI_INT_ConfigSpaceRead(i, 60, &m->saved_intr_line, 1);
    GDI_PHY_PCI_INT_ConfigSpaceRead(i, 4, &m->saved_cmd_reg, 2);
}

/* Creates a module for each processor in the range and registers it with the router. bInitial
   expects the ports to be reset already; otherwise they are reset here, and since the packet
   version is in use by then, a board that would lower it is rejected before any module is made. */
GDI_STS tovk_pci_discover_range(uint32_t uFirst, uint32_t uCount, int bInitial)
{
    uint32_t i;

    UTL_LOCK();
    if (!bInitial && uCount) {
        uint32_t uVersion = tovk_config_info.pkt_version;

        pci_reset_range(uFirst, uFirst + uCount - 1u, 1, &uVersion);
        if (uVersion != tovk_config_info.pkt_version) {
            DRO_VAK_printf("New module incompatible with negotiated packet version %u\n",
                           tovk_config_info.pkt_version);
            UTL_UNLOCK();
            return GDI_STS_FAILED;
        }
    }
    for (i = uFirst; i < uFirst + uCount && i < tovk_num_pci_ports; i++) {
        tovk_pci_port *p = &tovk_pci_ports[i];
        tovk_module_info *m = 0;
        uint32_t k, uReq = 0, uSerial = p->serial_number & 0xFFFFu, uSwitch = p->serial_number >> 24;
        GDI_STS sts;

        if (!fnTakesPart(i))
            continue;
        /* Takes the first slot without a handle, so places freed by a removal are used again.
           Running out of slots ends the discovery; modules registered before that stay. */
        for (k = 0; k < guModulesMax; k++) {
            if (pci_module_info_list[k].mod_handle == 0) {
                m = &pci_module_info_list[k];
                break;
            }
        }
        if (m == 0) {
            DRO_VAK_printf("Number of PCI modules exceeds max of %d.\n", (int)guModulesMax);
            UTL_UNLOCK();
            return GDI_STS_FAILED;
        }
        DRO_VAK_RtMemFill(m, 0, sizeof(*m));
        if (k + 1u > pci_num_modules)
            pci_num_modules = k + 1u;
        /* The wanted number comes from what was remembered for the serial, then for the switch
           setting, and last from the switch setting itself if it is 2 or more. 0 leaves the choice
           to the router. */
        uReq = GDI_SYS_INT_GetAssocModNum(uSerial);
        if (uReq == 0 && uSwitch >= 2) {
            uReq = GDI_SYS_INT_GetAssocModNum(uSwitch);
            if (uReq == 0)
                uReq = uSwitch;
        }
        /* Processors behind one bridge share a switch setting and need different numbers, so each
           board gets a block of eight. A base number of 3 gives 3 * 8 + 16 = 40, and processor 1
           gets 41. */
        if (uReq && p->info == TOVK_PORT_CHILD && tovk_pci_ports[p->parent_device_num].cpu_num > 1)
            uReq = (uReq <= 31u ? uReq * 8u + 16u : uReq) + p->cpu_num;
        m->pci_device_num = (int)i;
        port_to_module[i] = m;
        m->board_type = p->board_type;
        m->ctrl_regs = p->ctrl_regs;
        /* A late module is brought up before it is registered, because registration may at once
           start traffic through its callbacks. It has no assigned address yet, so the requested
           number is entered for the log lines. */
        if (!bInitial) {
            m->m_addr.mm_bModule = (uint8_t)uReq;
            GDI_PHY_PCI_INT_EnableHWIntr(i);
            pci_i2o_enable(m);
        }
        sts = fnGenericVELR_ModuleDiscovered(&m->m_addr, default_phy_pci_bufferpool, GDI_PHY_PDM_PCI_OnMsgAvailable,
                                             GDI_PHY_PDM_PCI_OnSessionDestroy, GDI_PHY_PDM_PCI_OnSessionCreate, m, m,
                                             &m->mod_handle, uReq, 0);
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("Error from ModuleDiscovered (requesting %X): %s\n", uReq, UTL_STSNAME(sts));
            /* The cleared handle frees the slot again. pci_num_modules stays raised, which is
               harmless as all walks test the handle. */
            m->mod_handle = 0;
            port_to_module[i] = 0;
            continue;
        }
        if (fnPktVersion0()) {
            m->m_addr.mm_bChannel &= 0x7Fu;
            m->m_addr.mm_bModule &= 0x7Fu;
        }
        PCI_LOG0("Module with switch/serial %08X, interf %02X and CPU %d assigned mod %X", p->serial_number,
                 (uint32_t)p->interface_type, (int)p->cpu_num, PCI_MOD(m));
        fnSaveConfig(m, i);
        if (bInitial) {
            GDI_PHY_PCI_INT_EnableHWIntr(i);
            pci_i2o_enable(m);
        }
    }
    UTL_UNLOCK();
    return GDI_STS_OK;
}

GDI_STS GDI_SYS_PHY_PCI_ModuleDiscovery(void)
{
    uint32_t n = tovk_num_pci_ports;
    GDI_STS sts;

    if (!pci_pdm_init || n == 0)
        return GDI_STS_OK;
    if (n > TOVK_MAX_PCI_PORTS) {
        DRO_VAK_printf("Number of PCI ports %d exceeds max of %d.\n", (int)n, (int)TOVK_MAX_PCI_PORTS);
        n = TOVK_MAX_PCI_PORTS;
    }
    sts = fnPktVersionApply();
    if (sts != GDI_STS_OK)
        return sts;
    /* The called function takes the lock again, so the lock must allow nesting. Holding it here
       keeps packets from being handled between the creation of the modules and the setting of
       pci_pdm_ready. */
    UTL_LOCK();
    sts = tovk_pci_discover_range(0, n, 1);
    pci_pdm_ready = 1;
    gstPciHwOps.uDirectXferBufMax = kerndep_PAGE_SIZE();
    ubrent_hw_ops_set(&gstPciHwOps);
    /* Sessions may have queued messages before the ready flag was set, which only marked their
       modules. This call makes the retry handler look at those marks. */
    if (sts == GDI_STS_OK)
        GDI_PHY_PDM_INT_PacketRetrySchedule(TOVK_RETRY_PCI);
    UTL_UNLOCK();
    return sts;
}

/* Quiets modules without giving anything back: I2O and board interrupts go off, while slots,
   sessions and handles stay for the later termination step. The range counts slots of the module
   list, not ports. */
GDI_STS tovk_pci_remove_range(uint32_t uFirst, uint32_t uCount, int bNoWait)
{
    uint32_t i;

    UTL_LOCK();
    for (i = uFirst; pci_module_info_list && i < uFirst + uCount && i < pci_num_modules; i++) {
        tovk_module_info *m = &pci_module_info_list[i];

        if (m->mod_handle == 0 || m->dead)
            continue;
        pci_i2o_disable(m, bNoWait);
        GDI_PHY_PCI_INT_DisableHWIntr((uint32_t)m->pci_device_num);
    }
    UTL_UNLOCK();
    return GDI_STS_OK;
}

int GDI_PHY_PCI_INT_GetIndexFromModNum(uint32_t uModule)
{
    tovk_module_info *m;
    int i;

    UTL_LOCK();
    m = fnModuleByNumber(uModule);
    i = m ? m->pci_device_num : -1;
    UTL_UNLOCK();
    return i;
}

/* Removes the modules of one port (hot-swap removal without clearing). */
static void fnRemovePortModule(uint32_t i, int bNoWait)
{
    tovk_module_info *m = port_to_module[i];
    GDI_STS sts;

    if (m == 0 || m->mod_handle == 0)
        return;
    PCI_LOG0("Hot Swap: Early removal of module %X, pci index %u", PCI_MOD(m), i);
    pci_i2o_disable(m, bNoWait);
    GDI_PHY_PCI_INT_DisableHWIntr(i);
    if (m->retrying_xmit_in_progress && m->cur_xmit_xfer_MsgBuffer)
        DRO_VAK_BufferFree(m->cur_xmit_xfer_MsgBuffer);
    if (m->rcv_in_progress && m->cur_rcv_xfer_MsgBuffer)
        DRO_VAK_BufferFree(m->cur_rcv_xfer_MsgBuffer);
    sts = fnGeneric_VELR_ModuleDestroy(PCI_MOD(m));
    if (sts != GDI_STS_OK)
        DRO_VAK_printf("ModuleDestroy error %s\n", UTL_STSNAME(sts));
    DRO_VAK_RtMemFill(m, 0, sizeof(*m));
    port_to_module[i] = 0;
}

/* For a bridge the range is its children, for any other port just itself. With bIncludeError a
   bridge in the error state also yields its children. uPort must be a valid index, as it is not
   checked here. */
void GDI_PHY_PCI_INT_GetPciPortRange(uint32_t uPort, uint32_t *puFirst, uint32_t *puCount, int bIncludeError)
{
    const tovk_pci_port *p = &tovk_pci_ports[uPort];

    if (p->info == TOVK_PORT_BRIDGE || (bIncludeError && p->info == TOVK_PORT_BRIDGE_ERR)) {
        *puFirst = p->parent_device_num;
        *puCount = p->cpu_num;
    } else {
        *puFirst = uPort;
        *puCount = 1;
    }
}

/* Brings up a board that appeared while the driver runs. One second is allowed for the new modules
   to settle before the discovery is completed. */
GDI_STS GDI_PHY_PCI_INT_LateModuleDiscovery(uint32_t uPort)
{
    uint32_t uFirst = uPort, uCount = 1;
    GDI_STS sts;

    if (tovk_pci_ports == 0 || uPort >= tovk_num_pci_ports)
        return GDI_STS_ADDRESS_INVALID;
    UTL_LOCK();
    if (tovk_pci_ports[uPort].info == TOVK_PORT_BRIDGE)
        GDI_PHY_PCI_INT_GetPciPortRange(uPort, &uFirst, &uCount, 0);
    PCI_LOG0("Hot Swap: Late discovery of %d modules", (int)uCount);
    sts = tovk_pci_discover_range(uFirst, uCount, 0);
    fnSleepMS(1000);
    GDI_SYS_INT_PostDiscovery(0);
    UTL_UNLOCK();
    return sts;
}

void GDI_PHY_PCI_INT_ClearPCIPorts(uint32_t uPort)
{
    tovk_pci_port *p = &tovk_pci_ports[uPort];
    uint32_t k;

    /* The glue lets go of what it holds for a port before its record is
     * zeroed; the record is all that tells the unload what to give back. */
    if (p->info == TOVK_PORT_BRIDGE || p->info == TOVK_PORT_BRIDGE_ERR) {
        /* The children's records are found through the bridge's, so they are released and zeroed
           before it. */
        for (k = 0; k < p->cpu_num && p->parent_device_num + k < TOVK_MAX_PCI_PORTS; k++) {
            LIN_PCI_PortRelease(p->parent_device_num + k);
            DRO_VAK_RtMemFill(&tovk_pci_ports[p->parent_device_num + k], 0, sizeof(tovk_pci_port));
        }
        if (p->info == TOVK_PORT_BRIDGE_ERR)
            return;
    }
    LIN_PCI_PortRelease(uPort);
    DRO_VAK_RtMemFill(p, 0, sizeof(*p));
}

/* Removes the modules behind a port, and with bClear the port records and their mappings as well.
   Without bClear the records stay for a later rediscovery, and children of a bridge that had
   failed are made eligible again. */
void GDI_PHY_PCI_INT_EarlyModuleRemoval(uint32_t uPort, int bNoWait, int bClear)
{
    tovk_pci_port *p;
    uint32_t uFirst, uCount, k;

    if (tovk_pci_ports == 0 || uPort >= tovk_num_pci_ports)
        return;
    p = &tovk_pci_ports[uPort];
    GDI_PHY_PCI_INT_GetPciPortRange(uPort, &uFirst, &uCount, 1);
    UTL_LOCK();
    for (k = uFirst; k < uFirst + uCount && k < TOVK_MAX_PCI_PORTS; k++)
        fnRemovePortModule(k, bNoWait);
    if (bClear) {
        GDI_PHY_PCI_INT_ClearPCIPorts(uPort);
    } else if (p->info == TOVK_PORT_BRIDGE) {
        for (k = uFirst; k < uFirst + uCount && k < TOVK_MAX_PCI_PORTS; k++)
            if (tovk_pci_ports[k].info == TOVK_PORT_CHILD_ERR)
                tovk_pci_ports[k].info = TOVK_PORT_CHILD;
    }
    UTL_UNLOCK();
}

/* Starts the PCI side over without unloading: all modules are removed, the version is negotiated
   anew, and discovery runs as at start. Port records are kept, so boards that failed earlier get
   another chance. */
GDI_STS GDI_PHY_PCI_INT_DriverReinit(void)
{
    uint32_t uOld = tovk_config_info.pkt_version, i;
    GDI_STS sts;

    if (!pci_pdm_init || tovk_num_pci_ports == 0)
        return GDI_STS_OK;
    UTL_LOCK();
    for (i = 0; i < tovk_num_pci_ports; i++) {
        tovk_pci_port *p = &tovk_pci_ports[i];

        if (p->info == TOVK_PORT_SINGLE_ERR)
            p->info = TOVK_PORT_SINGLE;
        if (p->info == TOVK_PORT_SINGLE || p->info == TOVK_PORT_BRIDGE)
            GDI_PHY_PCI_INT_EarlyModuleRemoval(i, PCI_WAIT, 0);
    }
    for (i = 0; i < TOVK_MAX_PCI_PORTS; i++)
        port_to_module[i] = 0;
    /* Negotiation can only lower the version, so it has to start from 1 again. Otherwise a board
       removed long ago could keep the rest at version 0. */
    tovk_config_info.pkt_version = 1;
    UTL_UNLOCK();
    sts = GDI_SYS_PHY_PCI_HWCapVerify();
    if (sts != GDI_STS_OK)
        return GDI_STS_FAILED;
    PCI_LOG0("Old pkt version %u; new pkt version %u.", uOld, tovk_config_info.pkt_version);
    if (tovk_config_info.pkt_version != gstVELRConfig.pkt_version) {
        sts = fnPktVersionApply();
        if (sts != GDI_STS_OK)
            return sts;
    }
    sts = tovk_pci_discover_range(0, tovk_num_pci_ports, 1);
    if (sts != GDI_STS_OK)
        return sts;
    fnSleepMS(1000);
    return GDI_SYS_INT_PostDiscovery(0);
}

/* ------------------------------------------------------------------------
 * Component entries
 * ---------------------------------------------------------------------- */

GDI_STS GDI_SYS_PHY_PCI_InitMemoryNeeded(uint32_t *puRegular, uint32_t *puDma)
{
    if (puRegular)
        *puRegular = (uint32_t)(tovk_config_info.tovk_max_pci_hw_modules * sizeof(tovk_module_info)) +
                     2u * tovk_config_info.tovk_phys_buf_size + PCI_PORTS_BYTES + 1024u;
    if (puDma)
        *puDma = 0;
    return GDI_STS_OK;
}

/* pszLine is a format with a single %s for the status name. On failure the handle is null, which
   is what the termination tests before destroying a pool. */
static GDI_STS fnPoolCreate(PBUFFER_POOL *ph, uint32_t uBytes, const char *pszLine)
{
    GDI_STS sts = DRO_VAK_BufferPoolCreate(ph, 0, uBytes, 0, 1024u, 0, 1, 0, 0);

    if (sts != GDI_STS_OK) {
        *ph = 0;
        DRO_VAK_printf(pszLine, UTL_STSNAME(sts));
    }
    return sts;
}

/* Creates the pools and tables and registers the retry handler. A failure returns at once and
   leaves what was already made; the termination releases it, as it tests each pointer.
   pci_pdm_init is set last, so the other entries do nothing after a partial start. */
GDI_STS GDI_SYS_PHY_PCI_InitSoftware(void)
{
    GDI_STS sts;
    uint32_t i;

    /* Two seconds in timer ticks, the limit fnHwWait applies to every wait for a board. */
    hw_timeout_ticks = 2u * kerndep_HZ();
    guPhysBufSize = tovk_config_info.tovk_phys_buf_size;
    guModulesMax = tovk_config_info.tovk_max_pci_hw_modules;
    guFramesPerModule = fnFramesOf(tovk_config_info.num_I2O_frames_per_module);
    pci_pdm_ready = 0;
    pci_num_modules = 0;
    tovk_num_pci_ports = 0;
    for (i = 0; i < TOVK_MAX_PCI_PORTS; i++)
        port_to_module[i] = 0;
    sorvik_snapshots_forget();
    sts = fnPoolCreate(&default_phy_pci_bufferpool, guPhysBufSize, "PHY_PCI Dflt BufferPoolCreate return %s\n");
    if (sts == GDI_STS_OK)
        sts = fnPoolCreate(&default_high_prio_bufferpool, guPhysBufSize,
                           "PHY_PCI High Prio BufferPoolCreate return %s\n");
    if (sts == GDI_STS_OK)
        sts = fnPoolCreate(&phy_pci_drop_pool, 1024u, "PHY_PCI Drop BufferPoolCreate return %s\n");
    if (sts != GDI_STS_OK)
        return sts;
    pci_module_info_list = (tovk_module_info *)DRO_VAK_MemAlloc(PCI_MODULES_BYTES());
    if (pci_module_info_list == 0) {
        DRO_VAK_printf("PCI Module structure allocation failure, %u required.\n", PCI_MODULES_BYTES());
        return GDI_STS_MEMORY_SIZE;
    }
    DRO_VAK_RtMemFill(pci_module_info_list, 0, PCI_MODULES_BYTES());
    tovk_pci_ports = (tovk_pci_port *)DRO_VAK_MemAlloc(PCI_PORTS_BYTES);
    if (tovk_pci_ports == 0) {
        DRO_VAK_printf("PCI port structure allocation failure, %u required.\n", PCI_PORTS_BYTES);
        return GDI_STS_MEMORY_SIZE;
    }
    DRO_VAK_RtMemFill(tovk_pci_ports, 0, PCI_PORTS_BYTES);
    GDI_SYS_INT_RetryHandlerSet(TOVK_RETRY_PCI, GDI_PHY_PCI_INT_PacketRetry);
    pci_pdm_init = 1;
    return GDI_STS_OK;
}

/* First of two steps: clearing the ready flag stops the interrupt handler from moving packets,
   then the boards are silenced and the transport's services withdrawn. The memory stays, since
   sessions can still call in until the second step. */
GDI_STS GDI_SYS_PHY_PCI_SoftwareTermination1(void)
{
    if (pci_module_info_list && tovk_pci_ports) {
        UTL_LOCK();
        pci_pdm_ready = 0;
        tovk_pci_remove_range(0, pci_num_modules, PCI_WAIT);
        if (tovk_num_pci_ports)
            ubrent_hw_ops_set(0);
        UTL_UNLOCK();
    }
    return GDI_STS_OK;
}

/* Second step, which frees the tables and pools. The retry handler is removed first, as it walks
   the module list that is freed here. */
GDI_STS GDI_SYS_PHY_PCI_SoftwareTermination2(void)
{
    GDI_STS sts = GDI_STS_OK, s;
    PBUFFER_POOL *apPools[3] = {&default_phy_pci_bufferpool, &default_high_prio_bufferpool, &phy_pci_drop_pool};
    uint32_t i;

    GDI_SYS_INT_RetryHandlerSet(TOVK_RETRY_PCI, 0);
    if (tovk_minimal_cleanup) {
        pci_pdm_init = 0;
        return GDI_STS_OK;
    }
    UTL_LOCK();
    /* Packets held for a transfer in progress are no session's any more. */
    for (i = 0; pci_module_info_list && i < pci_num_modules; i++) {
        tovk_module_info *m = &pci_module_info_list[i];

        if (m->retrying_xmit_in_progress && m->cur_xmit_xfer_MsgBuffer)
            DRO_VAK_BufferFree(m->cur_xmit_xfer_MsgBuffer);
        if (m->rcv_in_progress && m->cur_rcv_xfer_MsgBuffer)
            DRO_VAK_BufferFree(m->cur_rcv_xfer_MsgBuffer);
    }
    if (tovk_pci_ports)
        DRO_VAK_MemFree(tovk_pci_ports);
    tovk_pci_ports = 0;
    tovk_num_pci_ports = 0;
    if (pci_module_info_list)
        DRO_VAK_MemFree(pci_module_info_list);
    pci_module_info_list = 0;
    pci_num_modules = 0;
    for (i = 0; i < TOVK_MAX_PCI_PORTS; i++)
        port_to_module[i] = 0;
    /* Pools are destroyed after the parked messages were freed above, since those messages were
       allocated from them. */
    for (i = 0; i < 3; i++) {
        if (*apPools[i]) {
            s = DRO_VAK_ObjectDestroy(*apPools[i]);
            sts = s;
        }
        *apPools[i] = 0;
    }
    pci_pdm_init = 0;
    UTL_UNLOCK();
    return sts;
}

/* The reset method is taken over at once and applies from the next reset. Only a changed buffer
   size leads to new pools, first the default and then the high-priority one; the drop pool has a
   fixed size and stays. */
GDI_STS GDI_SYS_PHY_PCI_Reconfigure(void)
{
    GDI_STS sts;

    tovk_config_info.do_initial_reset = tovk_new_config.do_initial_reset;
    if (!pci_pdm_init || tovk_new_config.tovk_phys_buf_size == guPhysBufSize)
        return GDI_STS_OK;
    guPhysBufSize = tovk_new_config.tovk_phys_buf_size;
    if (default_phy_pci_bufferpool)
        DRO_VAK_ObjectDestroy(default_phy_pci_bufferpool);
    sts = fnPoolCreate(&default_phy_pci_bufferpool, guPhysBufSize, "PHY_PCI Dflt BufferPoolCreate return %s\n");
    if (sts != GDI_STS_OK)
        return sts;
    if (default_high_prio_bufferpool)
        DRO_VAK_ObjectDestroy(default_high_prio_bufferpool);
    return fnPoolCreate(&default_high_prio_bufferpool, guPhysBufSize,
                        "PHY_PCI High Prio BufferPoolCreate return %s\n");
}
