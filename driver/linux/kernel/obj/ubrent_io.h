/* Packet traffic on an access session: the synchronous send and receive
 * device requests with their bulk (DATA packet stream) and destination-buffer
 * variants, the asynchronous send and receive requests that complete through
 * a host-control callback notification, their cancellation, and the two
 * requests that purge queued packets (output sent by this session, input
 * queued for it).
 *
 * The request entry, ubrent_io_request, is declared with the device
 * interface in ubrent.h. */
#ifndef UBRENT_IO_H
#define UBRENT_IO_H

#include "ubrent.h"

#ifdef __cplusplus
extern "C" {
#endif

/* DATA packets of a bulk transfer: an 18-byte head (length, flags,
 * destination, response address, command length, verb DATA, bit count,
 * stream) and at most 1006 data bytes, 1024 bytes in all. */
#define UBRENT_BULK_HEAD 18u
#define UBRENT_BULK_DATA_MAX 1006u
#define UBRENT_BULK_BITS_FULL (UBRENT_BULK_DATA_MAX * 8u)
#define UBRENT_PKT_MAX 1024u
/* An asynchronous send moves one packet: a longer one is refused. */
#define UBRENT_ASYNC_SEND_MAX 1024u
/* Shortest packet whose destination address (bytes 3 to 6) can be read. */
#define UBRENT_DEST_ADDR_END 7u

/* Flags of tovk_send_rcv. */
#define TOVK_SR_FLAG_HIGH_PRIO 0x1u   /* send: high priority */
#define TOVK_SR_FLAG_RCV_WAIT 0x2u    /* send: wait for a buffer or a packet; set on return: a packet waits */
#define TOVK_SR_FLAG_BULK 0x4u        /* bulk DATA packets */
#define TOVK_SR_FLAG_DEST_BUF 0x8u    /* send from the destination's receive pool */

/* Host-control notification types of the asynchronous requests. */
#ifndef HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF
#define HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF 1u  /* a packet buffer is ready */
#define HOST_CTRL_NOTIFY_MSG_AVAILABLE_DEF 2u /* a packet is waiting */
#define HOST_CTRL_NOTIFY_TIMER_DEF 3u         /* the wait timed out */
#endif

/* Completion callbacks handed to the router and the pools by the
 * asynchronous requests; the instance value is the access session. They
 * run under the driver lock. tovk_msg_rcv_callback completes an
 * asynchronous receive, tovk_pkt_alloc_callback an asynchronous send's
 * allocation, tovk_msgrcv_pktalloc_callback a send that also waits for an
 * incoming packet. */
GDI_STS tovk_msg_rcv_callback(dstCallbackParms *pstParms);
GDI_STS tovk_pkt_alloc_callback(dstCallbackParms *pstParms);
GDI_STS tovk_msgrcv_pktalloc_callback(dstCallbackParms *pstParms);

/* Reports a destination-buffer packet that was dropped because the
 * destination session's receive pool was exhausted: the destination's owner
 * counts an overflow, the console and the driver history show the drop (with
 * a copy of the caller's data when pvUserData is given). Returns 1 when
 * copying the caller's data for the report faulted, else 0. */
int log_dest_buf_err(dstSession *hDestSession, TOVKANOR_ADDRESS stDestAddr, const void *pvUserData,
                     uint32_t uLength);

/* Returns a session's asynchronous state to idle: cancels a pending
 * operation through the router, destroys its cancel context and frees a
 * packet buffer kept for a second send request. Session destruction may use
 * it. Takes the driver lock itself. The last failing status, else 0. */
GDI_STS ubrent_io_async_reset(access_session_info *pstAs);

#ifdef __cplusplus
}
#endif

#endif
