// A real program's exit: the runtime's epilogue runs the transport's exit handler,
// which tells the linked peer that the program has gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <string>
#include <vector>

#include "build_paths.h"
#include "peer.h"

namespace {

using namespace port_test;

pid_t start_probe(uint16_t port_number, const char *mode) {
    std::string server = "127.0.0.1:" + std::to_string(port_number);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZT_PROBE_SERVER", server.c_str(), 1);
        unsetenv("CLIENT");
        char *args[] = {const_cast<char *>(PORT_EXIT_PROBE), const_cast<char *>(mode), nullptr};
        execv(PORT_EXIT_PROBE, args);
        _exit(127);
    }
    return pid;
}

struct ExitCase {
    const char *what;
    const char *mode;
    bool terminate;  // end the probe with SIGTERM while it waits
    int status;
};

const ExitCase exit_cases[] = {
    {"returning from main", "link", false, 0},
    {"termination request during a wait", "wait", true, 4},
};

TEST_F(PortTest, ProgramExitAnnouncesItselfToTheLinkedPeer) {
    p_attr_t attr = loopback_attr(P_ROLE_SERVER);
    p_port_t *srv = p_open(&attr);
    ASSERT_NE(srv, nullptr);
    for (const ExitCase &c : exit_cases) {
        pid_t probe = start_probe(bound_port(srv), c.mode);
        p_port_t *apd = p_accept(srv);
        ASSERT_NE(apd, nullptr) << c.what;
        if (c.terminate) {
            std::array<uint8_t, 64> buf{};
            int len = buf.size();
            ASSERT_EQ(p_read(apd, buf.data(), &len), 0) << c.what;
            // The probe is linked and about to wait: request its end until it has left.
            int status = 0;
            pid_t done = 0;
            while ((done = waitpid(probe, &status, WNOHANG)) == 0) {
                kill(probe, SIGTERM);
                usleep(20000);
            }
            ASSERT_EQ(done, probe) << c.what;
            EXPECT_TRUE(WIFEXITED(status)) << c.what;
            EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
        } else {
            EXPECT_EQ(join_peer(probe), c.status) << c.what;
        }
        std::vector<uint8_t> req = make_packet(4);
        EXPECT_EQ(p_request(apd, req.data(), req.size()), -1) << c.what;
        EXPECT_EQ(qor_errno, port::E_CNTL) << c.what;
        EXPECT_EQ(p_cntl_recv(apd), -128) << c.what;
        EXPECT_EQ(p_close(apd), 0) << c.what;
    }
    EXPECT_EQ(p_close(srv), 0);
}

}  // namespace
