// The anchor of the whole-process dial: bench_pauses US... sleeps each
// pause given, in microseconds and in order, with usleep as the plug-in
// does, and does nothing else.
#include <unistd.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        char *end = nullptr;
        unsigned long us = std::strtoul(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0') return 2;
        usleep(static_cast<useconds_t>(us));
    }
    return 0;
}
