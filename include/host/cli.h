/* The host's command-line thread: the one thread that loads, warms, cools and discards
 * programs and runs their initialisation. */
#ifndef HOST_CLI_H
#define HOST_CLI_H

#include <pthread.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

ZT_API extern pthread_t cli_thread;

/* Nonzero on the command-line thread. */
#define IS_CLI() pthread_equal(pthread_self(), cli_thread)

ZT_END_DECLS

#endif
