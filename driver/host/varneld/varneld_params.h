/* Command line of the driver host: where and how it listens, who may
 * administer, the start-up pauses and the driver's configuration. */
#ifndef VARNELD_PARAMS_H
#define VARNELD_PARAMS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "merosk_start.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct varneld_options {
    const char *socket_path;      /* --socket (default VARNELD_DEFAULT_SOCKET) */
    unsigned socket_mode;         /* --socket-mode (0660) */
    int admin_gid_set;            /* --admin-group given */
    gid_t admin_gid;
    uint32_t discovery_pause_ms;  /* --pause-ms, else discovery_pause_ms (3000) */
    uint32_t unload_pause_ms;     /* --pause-ms, else unload_pause_ms (1000) */
    unsigned max_connections;     /* --max-connections (VARNELD_DEFAULT_MAX_CONNECTIONS) */
    unsigned max_connections_per_uid; /* --max-connections-per-user (..._PER_UID) */
    unsigned frame_timeout_ms;    /* --frame-timeout-ms (VARNELD_DEFAULT_FRAME_TIMEOUT_MS) */
    const char *config_file;      /* --config */
    tovk_config_info_t config;    /* the driver's defaults, then the file, then name=value */
} varneld_options;

/* varneld_options_parse: the options are valid. */
#define VARNELD_OPTIONS_OK 0
/* --help was asked for. */
#define VARNELD_OPTIONS_HELP 1
/* A bad option or value: err holds the reason. */
#define VARNELD_OPTIONS_ERROR (-1)

/* Parses argv (argv[0] is the program): the host's options above; every
 * other argument is a driver parameter "name=value" (varnel_params.h),
 * applied after the file's in the order given, and the result must pass
 * the driver's configuration checks. Never exits. */
int varneld_options_parse(varneld_options *opt, int argc, char **argv, char *err, size_t err_size);

#ifdef __cplusplus
}
#endif

#endif
