// SIGINT, SIGTERM and SIGHUP during a dial: the first is noted and handed to
// stop (which must be safe in a signal handler: it asks the platform to
// fail the next USB request), so the dial ends on its own failure path; a
// second ends the process at once.
#pragma once

namespace qd::host {

void catchInterrupts(void (*stop)());
// The first signal caught, or 0.
int interruptSignal();
// A descriptor that becomes readable, and stays so, once a signal is caught:
// for a wait that polls (every thread's waits see it); -1 before
// catchInterrupts.
int interruptFd();
// "SIGINT", "SIGTERM", "SIGHUP".
const char *signalName(int signal);

}  // namespace qd::host
