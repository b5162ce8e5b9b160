#include "dial/interrupt.h"

#include "common/i18n.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace qd::host {
namespace {

volatile std::sig_atomic_t caught = 0;
void (*stopDial)() = nullptr;
// The pipe the handler writes one byte to; its read end is never read.
int pipeFds[2] = {-1, -1};

void onSignal(int signal)
{
    if (caught != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    caught = signal;
    if (pipeFds[1] >= 0) {
        int saved = errno;
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(pipeFds[1], &byte, 1);
        errno = saved;
    }
    if (stopDial) stopDial();
}

}  // namespace

void catchInterrupts(void (*stop)())
{
    stopDial = stop;
    if (pipeFds[0] < 0 && pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) pipeFds[0] = pipeFds[1] = -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a pause in progress ends early
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}

int interruptSignal() { return caught; }

int interruptFd() { return pipeFds[0]; }

const char *signalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    // TRANSLATORS: in "interrupted by %s ...", for a signal other than SIGINT, SIGTERM and SIGHUP.
    default: return _("a signal");
    }
}

}  // namespace qd::host
