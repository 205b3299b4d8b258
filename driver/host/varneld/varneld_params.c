/* Command line of the driver host. */
#define _GNU_SOURCE
#include "varneld_params.h"

#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varnel_params.h"
#include "varneld_server.h"

/* An unsigned number in the base given (0: C rules), all of the text. */
static int parse_u32(const char *text, int base, uint32_t max, uint32_t *out)
{
    char *end = NULL;
    unsigned long v;

    /* strtoul would turn "-1" into a huge value instead of failing, so a leading minus is refused
       before the call. */
    if (text == NULL || *text == '\0' || *text == '-')
        return -1;
    /* strtoul reports overflow only through errno, and a success does not reset it, so an old
       error would otherwise count against this number. */
    errno = 0;
    v = strtoul(text, &end, base);
    /* No digits at all, or text left over as in "12x", is an error. The bound is tested on the
       unsigned long, before the cast could cut off high bits. */
    if (errno != 0 || end == text || *end != '\0' || v > max)
        return -1;
    *out = (uint32_t)v;
    return 0;
}

/* A number is tried first and taken without a lookup, so a group whose name is all digits cannot
   be chosen by name. */
static int parse_group(const char *text, gid_t *out)
{
    uint32_t v;
    struct group gr, *res = NULL;
    char buf[4096];

    if (parse_u32(text, 10, 0x7FFFFFFFu, &v) == 0) {
        *out = (gid_t)v;
        return 0;
    }
    /* getgrnam_r returns 0 with a null res when no such group exists, so both are tested. The
       strings of gr live in buf; only the number is kept past the return. */
    if (getgrnam_r(text, &gr, buf, sizeof(buf), &res) != 0 || res == NULL)
        return -1;
    *out = res->gr_gid;
    return 0;
}

/* Must list every option the first loop of varneld_options_parse takes: the second loop skips by
   this table, and an option left out would reach varnel_params_set as a driver parameter. */
static const char *const kHostOptions[] = {"--socket", "--socket-mode", "--admin-group", "--pause-ms",
                                           "--config", "--max-connections", "--max-connections-per-user",
                                           "--frame-timeout-ms"};

/* Nonzero for one of the host's own options ("--name" or "--name=value"). */
static int is_host_option(const char *arg)
{
    size_t k;
    for (k = 0; k < sizeof(kHostOptions) / sizeof(kHostOptions[0]); k++) {
        size_t n = strlen(kHostOptions[k]);
        if (strncmp(arg, kHostOptions[k], n) == 0 && (arg[n] == '\0' || arg[n] == '='))
            return 1;
    }
    return 0;
}

/* The value of an option given as "--name value" or "--name=value". */
static const char *option_value(const char *arg, const char *name, int *i, int argc, char **argv)
{
    size_t n = strlen(name);

    if (strncmp(arg, name, n) != 0)
        return NULL;
    if (arg[n] == '=')
        return arg + n + 1;
    /* A longer name with the same start is another option: for "--socket-mode" and name
       "--socket", arg[8] is '-', so null lets the caller try the next name. */
    if (arg[n] != '\0')
        return NULL;
    /* An option that ends the command line yields empty text rather than null, so it is still
       recognised and the caller's check of the value reports it. */
    if (*i + 1 >= argc)
        return "";
    (*i)++;
    return argv[*i];
}

/* Works in two passes over argv: the first takes the host's options, the second the driver
   parameters. The paths in opt point into argv, which must outlive it. After an error opt is only
   partly filled. */
int varneld_options_parse(varneld_options *opt, int argc, char **argv, char *err, size_t err_size)
{
    varnel_params params;
    int pause_set = 0;
    uint32_t pause = 0;
    int i;

    memset(opt, 0, sizeof(*opt));
    opt->socket_path = VARNELD_DEFAULT_SOCKET;
    opt->socket_mode = VARNELD_DEFAULT_SOCKET_MODE;
    opt->max_connections = VARNELD_DEFAULT_MAX_CONNECTIONS;
    opt->max_connections_per_uid = VARNELD_DEFAULT_MAX_CONNECTIONS_PER_UID;
    opt->frame_timeout_ms = VARNELD_DEFAULT_FRAME_TIMEOUT_MS;
    if (err_size)
        err[0] = '\0';

    /* The host's own options first; driver parameters are applied after
     * the file, in their order. */
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v;
        uint32_t n;

        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)
            return VARNELD_OPTIONS_HELP;
        if ((v = option_value(a, "--socket", &i, argc, argv)) != NULL) {
            if (*v == '\0') {
                snprintf(err, err_size, "--socket needs a path");
                return VARNELD_OPTIONS_ERROR;
            }
            opt->socket_path = v;
        } else if ((v = option_value(a, "--socket-mode", &i, argc, argv)) != NULL) {
            /* Read as octal with or without a leading 0: "660" gives 432, which is 0660. */
            if (parse_u32(v, 8, 0777u, &n) != 0) {
                snprintf(err, err_size, "invalid socket mode \"%s\"", v);
                return VARNELD_OPTIONS_ERROR;
            }
            opt->socket_mode = n;
        } else if ((v = option_value(a, "--admin-group", &i, argc, argv)) != NULL) {
            if (parse_group(v, &opt->admin_gid) != 0) {
                snprintf(err, err_size, "unknown group \"%s\"", v);
                return VARNELD_OPTIONS_ERROR;
            }
            opt->admin_gid_set = 1;
        } else if ((v = option_value(a, "--pause-ms", &i, argc, argv)) != NULL) {
            if (parse_u32(v, 10, 600000u, &n) != 0) {
                snprintf(err, err_size, "invalid pause \"%s\"", v);
                return VARNELD_OPTIONS_ERROR;
            }
            pause = n;
            /* 0 is a valid pause, so a flag and not the value tells whether the option was given. */
            pause_set = 1;
        } else if ((v = option_value(a, "--max-connections-per-user", &i, argc, argv)) != NULL) {
            /* 0 is refused because varneld_server_start reads a zero limit as "use the default". */
            if (parse_u32(v, 10, VARNELD_MAX_CONNECTIONS_LIMIT, &n) != 0 || n == 0) {
                snprintf(err, err_size, "invalid connection count \"%s\"", v);
                return VARNELD_OPTIONS_ERROR;
            }
            opt->max_connections_per_uid = n;
        } else if ((v = option_value(a, "--max-connections", &i, argc, argv)) != NULL) {
            if (parse_u32(v, 10, VARNELD_MAX_CONNECTIONS_LIMIT, &n) != 0 || n == 0) {
                snprintf(err, err_size, "invalid connection count \"%s\"", v);
                return VARNELD_OPTIONS_ERROR;
            }
            opt->max_connections = n;
        } else if ((v = option_value(a, "--frame-timeout-ms", &i, argc, argv)) != NULL) {
            if (parse_u32(v, 10, 3600000u, &n) != 0 || n == 0) {
                snprintf(err, err_size, "invalid frame time-out \"%s\"", v);
                return VARNELD_OPTIONS_ERROR;
            }
            opt->frame_timeout_ms = n;
        } else if ((v = option_value(a, "--config", &i, argc, argv)) != NULL) {
            if (*v == '\0') {
                snprintf(err, err_size, "--config needs a file");
                return VARNELD_OPTIONS_ERROR;
            }
            /* Only noted here and loaded after the loop, so its place among the arguments does not
               matter; the last one given wins. */
            opt->config_file = v;
        } else if (strchr(a, '=') == NULL) {
            snprintf(err, err_size, "unknown option \"%s\"", a);
            return VARNELD_OPTIONS_ERROR;
        }
    }

    varnel_params_init(&params);
    if (opt->config_file != NULL &&
        varnel_params_load_file(&params, opt->config_file, err, err_size) != 0)
        return VARNELD_OPTIONS_ERROR;
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        char source[32];
        if (is_host_option(a)) {
            /* Must step as option_value did: "--config=f" is one argument, "--config f" two.
               Otherwise a separate value would be parsed as a driver parameter. */
            if (strchr(a, '=') == NULL)
                i++;  /* its value follows */
            continue;
        }
        snprintf(source, sizeof(source), "argument %d", i);
        if (varnel_params_set(&params, a, source, err, err_size) != 0)
            return VARNELD_OPTIONS_ERROR;
    }
    /* Applied last, so it overrides both pauses whether they came from the file or from a
       name=value argument. */
    if (pause_set) {
        params.stOptions.uDiscoveryPauseMS = pause;
        params.stOptions.uUnloadPauseMS = pause;
    }
    if (varnel_params_to_config(&params, &opt->config, err, err_size) != 0)
        return VARNELD_OPTIONS_ERROR;
    opt->discovery_pause_ms = params.stOptions.uDiscoveryPauseMS;
    opt->unload_pause_ms = params.stOptions.uUnloadPauseMS;
    return VARNELD_OPTIONS_OK;
}
