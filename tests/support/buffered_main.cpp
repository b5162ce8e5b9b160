#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv)
{
    // Fully buffered whatever fd 1 is, so a missing flush shows in the tests.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
