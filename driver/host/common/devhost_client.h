/* Client side of the driver host's socket: connecting (with the device open
 * the host makes for the connection) and one device request as a frame.
 *
 * The caller's record and the buffers it points to are read and written
 * with checked copies (or sent by the socket's own copy, which checks them
 * as well), so a wild pointer in the calling process gives EFAULT, as the
 * kernel's user copy does, instead of a crash. One
 * connection carries one request at a time: callers serialise. */
#ifndef DEVHOST_CLIENT_H
#define DEVHOST_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to the driver host at path and waits for its open result:
 * the connected descriptor, or a negative errno (ENAMETOOLONG for a path
 * that does not fit a socket address, the connect's error, the host's open
 * result, EPROTO for a greeting that is not one). */
int devhost_client_connect(const char *path);

/* One device request on a connection: the request's errno (0 done). A
 * transport failure or a reply that does not fit the request gives EIO
 * and sets *broken (the connection cannot be used again). */
int devhost_client_call(int fd, uint32_t code, void *record, int *broken);

/* Checked copies within this process: the bytes copied (fewer than len
 * when the memory ends in a fault). */
size_t devhost_user_read(void *dst, const void *user_src, size_t len);
size_t devhost_user_write(void *user_dst, const void *src, size_t len);

#ifdef __cplusplus
}
#endif

#endif
