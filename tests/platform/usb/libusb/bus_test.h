// A test that owns an emulated bus and the phones added to it; the phones are
// given back first, then the bus.
#pragma once

#include "emulated_phone.h"
#include "platform_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace qdmock {

// A device of another product (0x0023) at address 3: one never to be opened.
inline PhoneConfig otherProduct()
{
    PhoneConfig c;
    c.product = 0x0023;
    c.address = 3;
    return c;
}

class BusTest : public qdtest::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        bus_ = std::make_unique<EmulatedBus>();
        ASSERT_TRUE(bus_->ok()) << bus_->error();
    }

    void TearDown() override
    {
        phones_.clear();
        bus_.reset();
        PlatformTest::TearDown();
    }

    Phone &add(const PhoneConfig &config = {})
    {
        std::unique_ptr<Phone> p = bus_->add(config);
        if (!p) {
            ADD_FAILURE() << bus_->error();
            std::abort();
        }
        phones_.push_back(std::move(p));
        return *phones_.back();
    }

    std::unique_ptr<EmulatedBus> bus_;
    std::vector<std::unique_ptr<Phone>> phones_;
};

}  // namespace qdmock
