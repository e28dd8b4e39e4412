// Ports on IPv6 addresses: stream links work over them; datagram ports, whose frames name
// their ports by IPv4 address, refuse them; the wire form carries the family and port only.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "peer.h"
#include "test_support.h"

namespace {

using namespace port_test;

p_attr_t ipv6_attr(int role, uint16_t port_number) {
    p_attr_t attr = loopback_attr(role, port_number);
    attr.r_addr.a_sin.sin_family = AF_INET6;
    attr.r_addr.a_sin.sin_addr.s_addr = 0;
    attr.r_addr.a_in6 = in6addr_loopback;
    return attr;
}

class Ipv6Test : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        p_attr_t attr = ipv6_attr(P_ROLE_SERVER, 0);
        srv_ = p_open(&attr);
        if (srv_ == nullptr) {
            GTEST_SKIP() << "no IPv6 loopback here: " << qor_errstr();
        }
        port_ = bound_port(srv_);
    }
    void TearDown() override {
        if (srv_ != nullptr) {
            EXPECT_EQ(p_close(srv_), 0);
        }
        PortTest::TearDown();
    }
    p_port_t *srv_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(Ipv6Test, ServerPortKeepsItsAddressAndLearnsItsPort) {
    EXPECT_TRUE(port::is_ipv6(srv_->pd_local.r_addr));
    EXPECT_NE(port_, 0);
    EXPECT_EQ(port::address_text(srv_->pd_local.r_addr), "[::1]:" + std::to_string(port_));
}

// The client's own record is an IPv4 one, as CLIENT gives it: its socket must change
// family when the server it links to has an IPv6 address.
TEST_F(Ipv6Test, IPv4ClientRecordLinksToAnIPv6Server) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_attr_t local = loopback_attr(P_ROLE_CLIENT);
        p_attr_t remote{};
        const std::string name = "[::1]:" + std::to_string(port_number);
        PEER_CHECK(p_getaddrbyname(name.c_str(), &remote) == 0);
        p_port_t *pd = p_open(&local);
        PEER_CHECK(pd != nullptr);
        const int fd_before = pd->i_sfd;
        PEER_CHECK(p_connect(pd, &remote) == 0);
        PEER_CHECK(pd->i_sfd == fd_before);
        PEER_CHECK(port::address_text(pd->pd_remote.r_addr) == name);
        std::vector<uint8_t> req = make_packet(3000);
        PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
        std::vector<uint8_t> rsp(req.size());
        int len = rsp.size();
        PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
        PEER_CHECK(std::equal(req.begin() + 40, req.end(), rsp.begin() + 40));
        PEER_CHECK(p_disconnect(pd) == 0);
        PEER_CHECK(p_close(pd) == 0);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    std::vector<uint8_t> buf(1 << 13);
    int len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0) << std::hex << qor_errno;
    ASSERT_EQ(p_reply(apd, buf.data(), len), 0) << std::hex << qor_errno;
    len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0) << std::hex << qor_errno;
    EXPECT_EQ(port::get_head(buf.data()).h_cmd, P_LINK_DISCONNECT);
    EXPECT_EQ(p_close(apd), 0);
    EXPECT_EQ(join_peer(peer), 0);
}

TEST(Ipv6Datagram, PortOnAnIPv6AddressIsRefused) {
    p_attr_t attr = ipv6_attr(P_ROLE_SERVER, 0);
    attr.r_type = P_TYPE_DGRAM;
    qor_errno = 0;
    EXPECT_EQ(p_open(&attr), nullptr);
    EXPECT_EQ(qor_errno, port::E_FAMILY);
}

TEST(Ipv6Datagram, LinkToAnIPv6AddressIsRefusedAndThePortStaysUsable) {
    p_attr_t local = loopback_attr(P_ROLE_CLIENT);
    local.r_type = P_TYPE_DGRAM;
    p_port_t *pd = p_open(&local);
    ASSERT_NE(pd, nullptr) << std::hex << qor_errno;
    p_attr_t remote = ipv6_attr(P_ROLE_SERVER, 4989);
    remote.r_type = P_TYPE_DGRAM;
    qor_errno = 0;
    EXPECT_EQ(p_connect(pd, &remote), -1);
    EXPECT_EQ(qor_errno, port::E_FAMILY);
    EXPECT_FALSE(pd->i_stat & PD_LINKED);
    EXPECT_FALSE(port::is_ipv6(pd->pd_remote.r_addr)) << "the refused record is not kept";
    EXPECT_EQ(p_close(pd), 0);
}

// The wire form has room for an IPv4 address only: an IPv6 address goes out as its
// family and port with the address left zero, and comes back as such.
TEST(Ipv6Codec, FamilyAndPortTravelTheAddressDoesNot) {
    p_addr_t addr = ipv6_attr(P_ROLE_SERVER, 5000).r_addr;
    addr.a_id = 3;
    addr.a_handle = 9;
    std::array<uint8_t, port::ADDR_SIZE> bytes{};
    port::put_addr(bytes.data(), addr);
    const std::array<uint8_t, port::ADDR_SIZE> expected = {
        3, 0, 0, 0, 9, 0, 0, 0, AF_INET6, 0, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    const p_addr_t back = port::get_addr(bytes.data());
    EXPECT_TRUE(port::is_ipv6(back));
    EXPECT_EQ(port::address_text(back), "[::]:5000");
}

}  // namespace
