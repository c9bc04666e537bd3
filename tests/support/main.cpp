// The suite's main: the C locale (the log calls' printable test depends on it) and SIGPIPE
// ignored, as in every program of the system that writes to sockets and pipes.
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>

int main(int argc, char **argv) {
    setlocale(LC_ALL, "C");
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
