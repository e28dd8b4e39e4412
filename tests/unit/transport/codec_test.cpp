// Byte layout of the wire records.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "peer.h"

namespace {

using port::get_le32;

// P_HEAD_TAG must come out lowest byte first, and h_len, the sixth 32-bit field, lands at byte 20
// with 152 in its low byte and 0 in the byte above it.
TEST(WireCodec, HeaderTagGoesOutLittleEndian) {
    std::array<uint8_t, port::HEAD_SIZE> bytes{};
    p_head_t head{};
    head.h_tag = P_HEAD_TAG;
    head.h_len = 152;
    port::put_head(bytes.data(), head);
    EXPECT_EQ(bytes[0], 0x74);
    EXPECT_EQ(bytes[1], 0x6B);
    EXPECT_EQ(bytes[2], 0x63);
    EXPECT_EQ(bytes[3], 0x70);
    EXPECT_EQ(bytes[20], 152);
    EXPECT_EQ(bytes[21], 0);
}

// Giving the ten fields the values 1 to 10 shows that each is a little-endian 32-bit word at
// offset 4*i, in declaration order; the memcmp then needs get_head to rebuild every byte of the
// struct.
TEST(WireCodec, HeaderFieldsSitAtTheirOffsets) {
    p_head_t head{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::array<uint8_t, port::HEAD_SIZE> bytes{};
    port::put_head(bytes.data(), head);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(get_le32(bytes.data() + 4 * i), i + 1) << i;
    p_head_t back = port::get_head(bytes.data());
    EXPECT_EQ(std::memcmp(&back, &head, sizeof head), 0);
}

// Worked bytes: a_id -1 gives FF FF FF FF, a_handle 0x01020304 gives 04 03 02 01, and sin_family
// goes out as the little-endian 16-bit 02 00, while port 0x137D and the address keep the network
// order they already have in the struct.
TEST(WireCodec, AddressKeepsPortAndAddressInNetworkOrder) {
    p_addr_t addr{};
    addr.a_id = -1;
    addr.a_handle = 0x01020304;
    addr.a_sin.sin_family = AF_INET;
    addr.a_sin.sin_port = htons(4989);  // 0x137D
    addr.a_sin.sin_addr.s_addr = htonl(0x7F000001);
    std::array<uint8_t, port::ADDR_SIZE> bytes{};
    port::put_addr(bytes.data(), addr);
    const std::array<uint8_t, 16> expected_head = {0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01,
                                                   0x02, 0x00, 0x13, 0x7D, 0x7F, 0x00, 0x00, 0x01};
    EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), bytes.begin()));
}

TEST(WireCodec, AttributeRecordCarriesEveryFieldUnchanged) {
    p_attr_t attr = port_test::loopback_attr(P_ROLE_SERVER, 4991);
    attr.r_addr.a_id = 17;
    attr.r_addr.a_handle = 0xDEADBEEF;
    attr.r_rto = 2000;
    attr.r_tsend = 0x11111111;
    attr.r_trecv = 0x22222222;
    attr.r_rsv = -5;
    // Filling sin_zero with 0xAB makes the memcmp below fail unless these padding bytes also
    // travel through put_attr and get_attr.
    std::memset(attr.r_addr.a_sin.sin_zero, 0xAB, sizeof attr.r_addr.a_sin.sin_zero);
    std::array<uint8_t, port::ATTR_SIZE> bytes{};
    port::put_attr(bytes.data(), attr);
    EXPECT_EQ(get_le32(bytes.data() + 24), 2u);           // r_type
    EXPECT_EQ(get_le32(bytes.data() + 36), 0x4400u);      // r_frame
    EXPECT_EQ(get_le32(bytes.data() + 60), 0x11111111u);  // r_tsend
    EXPECT_EQ(get_le32(bytes.data() + 68), 52000u);       // r_bufsize
    // r_rsv -5 reads back as 0xFFFFFFFB, its two's-complement pattern; r_type, r_frame and
    // r_bufsize are the values loopback_attr gave.
    EXPECT_EQ(get_le32(bytes.data() + 72), 0xFFFFFFFBu);  // r_rsv
    p_attr_t back = port::get_attr(bytes.data());
    EXPECT_EQ(std::memcmp(&back, &attr, sizeof attr), 0);
}

// The header takes bytes 0 to 39 and each attribute record takes 76, so local starts at 40 and
// remote at 116; the 152 in h_len equals those two records.
TEST(WireCodec, LinkRecordIsHeaderThenLocalThenRemote) {
    p_link_t link{};
    link.head.h_tag = P_HEAD_TAG;
    link.head.h_len = 152;
    link.local = port_test::loopback_attr(P_ROLE_CLIENT, 1);
    link.remote = port_test::loopback_attr(P_ROLE_SERVER, 2);
    std::vector<uint8_t> bytes(port::LINK_SIZE);
    port::put_link(bytes.data(), link);
    EXPECT_EQ(port::get_attr(bytes.data() + 40).r_role, P_ROLE_CLIENT);
    EXPECT_EQ(port::get_attr(bytes.data() + 116).r_role, P_ROLE_SERVER);
    p_link_t back = port::get_link(bytes.data());
    EXPECT_EQ(std::memcmp(&back, &link, sizeof link), 0);
}

}  // namespace
