#include "dial/interrupt.h"

#include <csignal>
#include <initializer_list>

namespace qd::host {
namespace {

volatile std::sig_atomic_t caught = 0;
void (*stopDial)() = nullptr;

void onSignal(int signal)
{
    if (caught != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    caught = signal;
    if (stopDial) stopDial();
}

}  // namespace

void catchInterrupts(void (*stop)())
{
    stopDial = stop;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a pause in progress ends early
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}

int interruptSignal() { return caught; }

}  // namespace qd::host
