/*
 * Resets the platform through each service's own reset or setter, where null stands for no backend
 * and no transcript sink.
 */
#include "platform_test.h"

#include "qd/bundle.h"
#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/usb_backend.h"

namespace qdtest {

void resetPlatform()
{
    qd::calls::reset();
    qd::calls::setRecording(false);
    qd::usb::setBackend(nullptr);
    qd::usb::setTranscriptSink(nullptr);
    qd::usb::clearTranscript();
    qd::usb::resetTotals();
    qd::usb::setTimeouts(qd::usb::kDefaultTimeoutMs, qd::usb::kDefaultTimeoutMs);
    qd::closeAllBundles();
}

}  // namespace qdtest
