/*
 * The dial's timing, in one place. Each command exchange (exchange.cpp)
 * waits after the command request, after each read of the notification pipe
 * and after the reply, and stops waiting for the ready notification after a
 * bound; each row of the command table (sequence.cpp) carries the pause
 * before its command.
 */
#ifndef QUILLDIAL_ATDIAL_TIMING_H
#define QUILLDIAL_ATDIAL_TIMING_H

#include <sys/types.h>

#include <chrono>

static constexpr useconds_t kMillisecond = 1000;

/* The waits of one exchange, in microseconds. */
static constexpr useconds_t kAfterCommandPause = 10 * kMillisecond; /* before the first notification read */
static constexpr useconds_t kAfterReadPause = 10 * kMillisecond;    /* after each notification read */
static constexpr useconds_t kAfterReplyPause = 200 * kMillisecond;  /* before the next command */

/* The pause before the dial command, after the set-up commands (its row in
 * the command table carries it). */
static constexpr useconds_t kBeforeDialPause = 300 * kMillisecond;

/* Waiting for the ready notification gives up after this much: the pauses
 * as requested plus the time the reads took. */
static constexpr std::chrono::microseconds kReadyWaitLimit = std::chrono::seconds(5);

#endif
