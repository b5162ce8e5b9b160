// The emulated bus with the libusb backend over it, set as the services'
// backend; everything is given back in the order umockdev needs (libusb
// first, then the handlers, then the testbed).
#pragma once

#include "bus_test.h"
#include "emulated_phone.h"
#include "stdout_capture.h"

#include "qd/iousb.h"
#include "qd/libusb_backend.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qdmock {

class EmulatedTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        if (HasFatalFailure()) return;
        // Without the preload, libusb would look at this computer's own devices.
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run this test under umockdev's preload (run-emulated.sh)";
        qd::usb::setTimeouts(2000, 200);
    }

    void TearDown() override
    {
        stopLibusb();
        BusTest::TearDown();
    }

    UMockdevTestbed *testbed() const { return bus_->testbed(); }

    // A libusb backend over the bus, as the services' backend.
    qd::usb::Backend &startLibusb()
    {
        std::string error;
        backend_ = qd::usb::makeLibusbBackend(&error);
        if (!backend_) {
            ADD_FAILURE() << error;
            std::abort();
        }
        qd::usb::setBackend(backend_);
        return *backend_;
    }

    void stopLibusb()
    {
        qd::usb::setBackend(nullptr);
        backend_.reset();
    }

    std::shared_ptr<qd::usb::Backend> backend_;
};

// What f writes to standard output (fd 1), in a file under TMPDIR.
using qdtest::captureStdout;

}  // namespace qdmock
