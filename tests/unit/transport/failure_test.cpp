// Failures of the port calls that a program meets before any peer speaks: nothing listens
// at the address, the host name does not resolve, a time-out that means nothing.
#include <gtest/gtest.h>

#include <string>

#include "peer.h"
#include "test_support.h"

namespace {

using namespace port_test;

// A loopback port number where nothing listens: bound by a socket that never listens.
class NothingListens : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_number_ = ntohs(sin.sin_port);
    }
    void TearDown() override {
        close(fd_);
        PortTest::TearDown();
    }
    int fd_ = -1;
    uint16_t port_number_ = 0;
};

TEST_F(NothingListens, ConnectIsRefusedAndThePortCloses) {
    p_attr_t local = loopback_attr(P_ROLE_CLIENT);
    p_attr_t remote = loopback_attr(P_ROLE_SERVER, port_number_);
    p_port_t *pd = p_open(&local);
    ASSERT_NE(pd, nullptr);
    qor_errno = 0;
    EXPECT_EQ(p_connect(pd, &remote), -1);
    EXPECT_EQ(qor_errno, 61);
    EXPECT_STREQ(qor_errstr(), "Connection refused[3d]");
    EXPECT_FALSE(pd->i_stat & PD_LINKED);
    EXPECT_EQ(p_close(pd), 0);  // and nothing of it is left in the port list
}

TEST_F(PortTest, HostThatDoesNotResolveIsAnInvalidAddress) {
    zt_test::ScopedEnv env("ZT_TEST_NOHOST", std::string("no-such-host.invalid:4000"));
    p_attr_t attr{};
    attr.r_type = 99;
    qor_errno = 0;
    EXPECT_EQ(p_getaddrbyname("ZT_TEST_NOHOST", &attr), -1);
    EXPECT_EQ(qor_errno, port::E_ADDR);
    EXPECT_STREQ(qor_errstr(), "invalid address[1000003]");
}

TEST_F(PortTest, NegativeTimeOutIsRefusedAndTheOldOneKept) {
    p_attr_t attr = loopback_attr(P_ROLE_SERVER);
    p_port_t *pd = p_open(&attr);
    ASSERT_NE(pd, nullptr);
    ASSERT_GE(p_set_timeout(pd, 500), 0);
    qor_errno = 0;
    EXPECT_EQ(p_set_timeout(pd, -1), -1);
    EXPECT_EQ(qor_errno, port::E_LINK);
    EXPECT_EQ(p_set_timeout(pd, 700), 500);  // the refused value never took hold
    EXPECT_EQ(p_close(pd), 0);
}

}  // namespace
