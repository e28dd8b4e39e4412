// The bytes on the wire, seen by raw sockets on the other end.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <thread>
#include <vector>

#include "peer.h"
#include "test_support.h"

namespace {

using namespace port_test;
using port::get_i32;
using zt_test::test_name;

// The raw side's link connect request, as a client process would send it.
std::array<uint8_t, port::LINK_SIZE> connect_request(int32_t seq) {
    // The request is built field by field, without p_connect, so the raw side sets every value;
    // the 40-byte head plus the 152 bytes h_len names make the 192 bytes that p_recv reports in
    // the accept test.
    p_link_t link{};
    link.head.h_tag = P_HEAD_TAG;
    link.head.h_kind = P_KIND_REQUEST;
    link.head.h_pid = getpid();
    link.head.h_seq = seq;
    link.head.h_len = 152;
    link.head.h_type = P_LINK_TYPE;
    link.head.h_cmd = P_LINK_CONNECT;
    link.local = loopback_attr(P_ROLE_CLIENT, 1234);
    // A marker value: the accept test expects to find 77 in the accepted port's pd_remote.r_rsv.
    link.local.r_rsv = 77;
    link.remote = loopback_attr(P_ROLE_SERVER, 4989);
    std::array<uint8_t, port::LINK_SIZE> bytes{};
    // The array is zero-initialised first, so any byte put_link does not write stays zero.
    port::put_link(bytes.data(), link);
    return bytes;
}

// A raw client that links to the server on `port_number`: the socket, or -1.
int raw_linked_client(uint16_t port_number) {
    // Returns -1 if the connect fails; otherwise it sends a request with sequence 5 and waits for
    // a full LINK_SIZE reply, whose content is not checked.
    int fd = raw_connect(port_number);
    if (fd < 0) return -1;
    auto request = connect_request(5);
    std::array<uint8_t, port::LINK_SIZE> reply{};
    // A short write or a reply that does not arrive whole closes the socket, so the caller gets -1
    // and no open descriptor.
    if (!write_all(fd, request.data(), request.size()) ||
        !read_exact(fd, reply.data(), reply.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// The raw listener plays the server: the forked peer runs the real client through p_connect and
// p_disconnect, and the test reads and answers its bytes in turn, so each answer must be written
// before the peer's next call can return.
TEST_F(PortTest, ConnectRequestAndDisconnectAreExactBytes) {
    uint16_t port_number = 0;
    int lfd = raw_listener(&port_number);
    ASSERT_GE(lfd, 0);
    // Distinct values in r_tsend, r_trecv and r_rsv let the test see that the request carries
    // these fields exactly as the sender set them.
    pid_t peer = fork_peer([=] {
        p_attr_t local = loopback_attr(P_ROLE_CLIENT);
        local.r_tsend = 0x01020304;
        local.r_trecv = 0x05060708;
        local.r_rsv = 0x090A0B0C;
        p_attr_t remote = loopback_attr(P_ROLE_SERVER, port_number);
        p_port_t *pd = p_open(&local);
        PEER_CHECK(pd != nullptr);
        PEER_CHECK(p_connect(pd, &remote) == 0);
        // These hold only if p_connect took the reply's remote address, with a_id -1 and handle
        // 0xCAFE, into pd_remote.
        PEER_CHECK(pd->pd_remote.r_addr.a_id == -1);
        PEER_CHECK(pd->pd_remote.r_addr.a_handle == 0xCAFE);
        PEER_CHECK(p_disconnect(pd) == 0);
        PEER_CHECK(p_close(pd) == 0);
        return 0;
    });
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::array<uint8_t, port::LINK_SIZE> req{};
    ASSERT_TRUE(read_exact(fd, req.data(), req.size()));
    // The first four bytes on the wire are compared literally, apart from get_link's decoding.
    const std::array<uint8_t, 4> tag = {0x74, 0x6B, 0x63, 0x70};
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), req.begin()));
    p_link_t link = port::get_link(req.data());
    EXPECT_EQ(link.head.h_kind, P_KIND_REQUEST);
    EXPECT_EQ(link.head.h_len, 152);
    EXPECT_EQ(link.head.h_type, P_LINK_TYPE);
    EXPECT_EQ(link.head.h_cmd, P_LINK_CONNECT);
    EXPECT_EQ(link.head.h_err, 0);
    // h_pid carries the sending process id, which here is the forked peer's.
    EXPECT_EQ(link.head.h_pid, peer);
    EXPECT_EQ(link.head.h_rsv, 0);
    // The sender's own settings travel unchanged.
    EXPECT_EQ(link.local.r_tsend, 0x01020304);
    EXPECT_EQ(link.local.r_trecv, 0x05060708);
    EXPECT_EQ(link.local.r_rsv, 0x090A0B0C);
    // The peer's code does not set r_rto, so 1000 is whatever the opened port's record holds.
    EXPECT_EQ(link.local.r_rto, 1000);
    EXPECT_NE(link.local.r_addr.a_handle, 0u);
    EXPECT_EQ(ntohs(link.remote.r_addr.a_sin.sin_port), port_number);

    // The answer starts as a copy of the request, so sequence, type and command match; local is
    // cleared, and remote names the listener with the a_id and handle the peer checks.
    p_link_t answer = link;
    answer.head.h_kind = P_KIND_REPLY;
    answer.local = {};
    answer.remote = loopback_attr(P_ROLE_SERVER, port_number);
    answer.remote.r_addr.a_id = -1;
    answer.remote.r_addr.a_handle = 0xCAFE;
    std::array<uint8_t, port::LINK_SIZE> out{};
    port::put_link(out.data(), answer);
    ASSERT_TRUE(write_all(fd, out.data(), out.size()));

    // The disconnect request has the same LINK_SIZE layout and again h_len 152; its answer is a
    // head alone with h_len 0, HEAD_SIZE bytes.
    ASSERT_TRUE(read_exact(fd, req.data(), req.size()));
    link = port::get_link(req.data());
    EXPECT_EQ(link.head.h_cmd, P_LINK_DISCONNECT);
    EXPECT_EQ(link.head.h_len, 152);
    p_head_t done = link.head;
    done.h_kind = P_KIND_REPLY;
    done.h_len = 0;
    port::put_head(out.data(), done);
    ASSERT_TRUE(write_all(fd, out.data(), port::HEAD_SIZE));
    uint8_t extra = 0;
    // recv returns 0 only if the peer closed after the disconnect without writing more; an extra
    // byte fails this check.
    EXPECT_EQ(recv(fd, &extra, 1, 0), 0);  // nothing more, then the close
    close(fd);
    close(lfd);
    EXPECT_EQ(join_peer(peer), 0);
}

// Here the peer plays the server. Its first answer has a sequence 100 off from the request, and
// p_connect must pass over it. The matching answer that follows carries h_err, so p_connect
// returns -1, leaves that code in qor_errno, and leaves the port unlinked.
TEST_F(PortTest, ConnectFailsWithTheCodeOfAnErrorReply) {
    uint16_t port_number = 0;
    int lfd = raw_listener(&port_number);
    ASSERT_GE(lfd, 0);
    pid_t peer = fork_peer([=] {
        int fd = accept(lfd, nullptr, nullptr);
        PEER_CHECK(fd >= 0);
        std::array<uint8_t, port::LINK_SIZE> req{};
        PEER_CHECK(read_exact(fd, req.data(), req.size()));
        p_link_t answer = port::get_link(req.data());
        // A stray reply first, then the refusal of our request.
        answer.head.h_kind = P_KIND_REPLY;
        answer.head.h_seq += 100;
        port::put_link(req.data(), answer);
        PEER_CHECK(write_all(fd, req.data(), req.size()));
        answer.head.h_seq -= 100;
        answer.head.h_err = 0x0b000011;
        port::put_link(req.data(), answer);
        PEER_CHECK(write_all(fd, req.data(), req.size()));
        uint8_t b;
        // Waits for the client side to close or send before the peer exits.
        recv(fd, &b, 1, 0);
        return 0;
    });
    p_attr_t local = loopback_attr(P_ROLE_CLIENT);
    p_attr_t remote = loopback_attr(P_ROLE_SERVER, port_number);
    p_port_t *pd = p_open(&local);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(p_connect(pd, &remote), -1);
    EXPECT_EQ(qor_errno, 0x0b000011);
    EXPECT_FALSE(pd->i_stat & PD_LINKED);
    EXPECT_EQ(p_close(pd), 0);
    EXPECT_EQ(join_peer(peer), 0);
    close(lfd);
}

// The real server accepts a raw client, and the peer checks the reply byte by byte. The reply must
// echo sequence 11 with no error, and the 76 bytes from offset 40 must be zero. Its remote must
// carry a_id -1 and the server's port.
TEST_F(PortTest, AcceptRepliesWithItsRecordAndDisconnectReplyIs40Bytes) {
    p_attr_t attr = loopback_attr(P_ROLE_SERVER);
    p_port_t *srv = p_open(&attr);
    ASSERT_NE(srv, nullptr);
    const uint16_t port_number = bound_port(srv);
    pid_t peer = fork_peer([=] {
        int fd = raw_connect(port_number);
        PEER_CHECK(fd >= 0);
        auto request = connect_request(11);
        PEER_CHECK(write_all(fd, request.data(), request.size()));
        std::array<uint8_t, port::LINK_SIZE> reply{};
        PEER_CHECK(read_exact(fd, reply.data(), reply.size()));
        p_link_t link = port::get_link(reply.data());
        PEER_CHECK(link.head.h_kind == P_KIND_REPLY && link.head.h_len == 152);
        PEER_CHECK(link.head.h_seq == 11 && link.head.h_err == 0);
        PEER_CHECK(
            std::all_of(reply.begin() + 40, reply.begin() + 116, [](uint8_t b) { return b == 0; }));
        PEER_CHECK(link.remote.r_addr.a_id == -1);
        PEER_CHECK(ntohs(link.remote.r_addr.a_sin.sin_port) == port_number);
        // The disconnect reuses the connect request's bytes with sequence 12 and the disconnect
        // command; its answer is the head alone, and recv returning 0 then shows the server closed
        // after those 40 bytes.
        p_link_t disc = port::get_link(request.data());
        disc.head.h_seq = 12;
        disc.head.h_cmd = P_LINK_DISCONNECT;
        port::put_link(request.data(), disc);
        PEER_CHECK(write_all(fd, request.data(), request.size()));
        PEER_CHECK(read_exact(fd, reply.data(), port::HEAD_SIZE));
        p_head_t head = port::get_head(reply.data());
        PEER_CHECK(head.h_kind == P_KIND_REPLY && head.h_len == 0 && head.h_seq == 12);
        PEER_CHECK(head.h_cmd == P_LINK_DISCONNECT);
        PEER_CHECK(recv(fd, reply.data(), 1, 0) == 0);  // exactly 40 bytes, then closed
        return 0;
    });
    p_port_t *apd = p_accept(srv);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    // The raw client's r_rsv of 77 arrived in the accepted port's remote record.
    EXPECT_EQ(apd->pd_remote.r_rsv, 77);
    std::array<uint8_t, port::LINK_SIZE> buf{};
    int len = buf.size();
    // p_recv hands over the peer's disconnect request whole: 192 bytes, the head plus h_len 152.
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0);
    EXPECT_EQ(len, 192);
    EXPECT_EQ(p_close(apd), 0);
    EXPECT_EQ(join_peer(peer), 0);
    EXPECT_EQ(p_close(srv), 0);
}

// The packet has the right size, the head tag and the request kind, but is no link request.
// p_accept closes the connection without an answer, returns nullptr and sets E_PACKET.
TEST_F(PortTest, AcceptRefusesAConnectionThatIsNoLink) {
    p_attr_t attr = loopback_attr(P_ROLE_SERVER);
    p_port_t *srv = p_open(&attr);
    ASSERT_NE(srv, nullptr);
    const uint16_t port_number = bound_port(srv);
    pid_t peer = fork_peer([=] {
        int fd = raw_connect(port_number);
        PEER_CHECK(fd >= 0);
        std::vector<uint8_t> pkt = make_packet(152, 7);  // the right size, not a link request
        p_head_t head = head_of(pkt);
        head.h_tag = P_HEAD_TAG;
        head.h_kind = P_KIND_REQUEST;
        port::put_head(pkt.data(), head);
        PEER_CHECK(write_all(fd, pkt.data(), pkt.size()));
        uint8_t b;
        PEER_CHECK(recv(fd, &b, 1, 0) <= 0);  // closed without an answer
        return 0;
    });
    EXPECT_EQ(p_accept(srv), nullptr);
    EXPECT_EQ(qor_errno, port::E_PACKET);
    EXPECT_EQ(join_peer(peer), 0);
    EXPECT_EQ(p_close(srv), 0);
}

// Each row gives a name and a function that produces the bytes the linked raw client writes. It
// also says whether the client closes afterwards and which qor_errno the first p_recv must set.
struct BadStream {
    const char *what;
    std::vector<uint8_t> (*bytes)();
    bool then_close;  // else the peer stalls until we close
    int expected;
};

// Only the tag, kind and length are set; the rest of the head is zero, and no body follows.
std::vector<uint8_t> header_with(int32_t tag, int32_t len) {
    std::vector<uint8_t> b(port::HEAD_SIZE);
    p_head_t head{};
    head.h_tag = tag;
    head.h_kind = P_KIND_REQUEST;
    head.h_len = len;
    port::put_head(b.data(), head);
    return b;
}

// The four bad heads fail with E_PACKET even though their peers stall, so they are refused without
// waiting for a body. A close partway gives E_CONNRESET, and a stall partway gives E_TIMEOUT. The
// cap row asks for 64 MiB plus one, and the last head row asks for INT32_MAX.
const BadStream bad_streams[] = {
    {"header without the tag", [] { return header_with(0x746B6370, 0); }, false, port::E_PACKET},
    {"negative length", [] { return header_with(P_HEAD_TAG, -1); }, false, port::E_PACKET},
    {"length above the cap", [] { return header_with(P_HEAD_TAG, (64 << 20) + 1); }, false,
     port::E_PACKET},
    {"largest length", [] { return header_with(P_HEAD_TAG, INT32_MAX); }, false, port::E_PACKET},
    {"closed inside the header",
     [] {
         // Only 20 bytes of a head whose length field says 10: the connection closes before the
         // head is complete.
         auto b = header_with(P_HEAD_TAG, 10);
         b.resize(20);
         return b;
     },
     true, port::E_CONNRESET},
    {"closed inside the body",
     [] {
         // A 40-byte head plus 20 of the 100 body bytes it promises, then the close.
         auto b = header_with(P_HEAD_TAG, 100);
         b.resize(60);
         return b;
     },
     true, port::E_CONNRESET},
    {"stalls inside the body",
     [] {
         // The same bytes as the row above, but the peer keeps the socket open, so the read waits
         // until the time-out.
         auto b = header_with(P_HEAD_TAG, 100);
         b.resize(60);
         return b;
     },
     false, port::E_TIMEOUT},
};

class UntrustworthyStream : public PortTest, public ::testing::WithParamInterface<BadStream> {};

// After the bad bytes the port is marked down, and a second p_recv fails with E_DOWN.
TEST_P(UntrustworthyStream, IsRefusedAndThePortGoesDown) {
    const BadStream &c = GetParam();
    p_attr_t attr = loopback_attr(P_ROLE_SERVER);
    p_port_t *srv = p_open(&attr);
    ASSERT_NE(srv, nullptr);
    const uint16_t port_number = bound_port(srv);
    // The peer says on a pipe when its bytes are all out (and, if it closes, closed), so
    // that the short receive time-out below covers only the stall, never the peer's start.
    int sent[2];
    ASSERT_EQ(pipe(sent), 0);
    pid_t peer = fork_peer([=] {
        close(sent[0]);
        // The peer links first, so p_accept below finishes the link before any bad byte is read.
        int fd = raw_linked_client(port_number);
        PEER_CHECK(fd >= 0);
        std::vector<uint8_t> bytes = c.bytes();
        PEER_CHECK(write_all(fd, bytes.data(), bytes.size()));
        if (c.then_close) close(fd);
        // This byte is written only after the bytes and the close, if any, so the parent's read
        // below returns once everything is out.
        PEER_CHECK(write(sent[1], "s", 1) == 1);
        if (!c.then_close) {
            uint8_t b;
            // Keeps the connection open until the server side closes it; for rows that do not
            // close, this is the stall.
            recv(fd, &b, 1, 0);  // until the other side closes
        }
        return 0;
    });
    // The parent closes its write end, so if the peer exits without writing, read returns 0
    // instead of blocking.
    close(sent[1]);
    p_port_t *apd = p_accept(srv);
    ASSERT_NE(apd, nullptr);
    char word = 0;
    ASSERT_EQ(read(sent[0], &word, 1), 1) << "the peer did not send";
    close(sent[0]);
    // Only the stalling row has to wait out this limit before p_recv returns.
    p_set_timeout(apd, 300);
    std::array<uint8_t, 256> buf{};
    int len = buf.size();
    EXPECT_EQ(p_recv(apd, buf.data(), &len), -1);
    EXPECT_EQ(qor_errno, c.expected);
    EXPECT_TRUE(apd->i_stat & PD_DOWN);
    len = buf.size();
    EXPECT_EQ(p_recv(apd, buf.data(), &len), -1);
    EXPECT_EQ(qor_errno, port::E_DOWN);
    EXPECT_EQ(p_close(apd), 0);
    EXPECT_EQ(join_peer(peer), 0);
    EXPECT_EQ(p_close(srv), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, UntrustworthyStream, ::testing::ValuesIn(bad_streams),
                         [](const auto &info) { return test_name(info.param.what); });

// Four packets go out, of kinds 0, 0x40, P_KIND_ACK and P_KIND_REQUEST, each with h_cmd equal to
// its kind so the one that survives can be told apart. p_recv returns only the request, the queue
// is then empty, and the port stays up.
TEST_F(PortTest, PacketsOfNoKnownKindAreDropped) {
    p_attr_t attr = loopback_attr(P_ROLE_SERVER);
    p_port_t *srv = p_open(&attr);
    ASSERT_NE(srv, nullptr);
    const uint16_t port_number = bound_port(srv);
    pid_t peer = fork_peer([=] {
        int fd = raw_linked_client(port_number);
        PEER_CHECK(fd >= 0);
        for (int32_t kind :
             {int32_t{0}, int32_t{0x40}, int32_t{P_KIND_ACK}, int32_t{P_KIND_REQUEST}}) {
            std::vector<uint8_t> packet = make_packet(100);
            p_head_t head = head_of(packet);
            head.h_tag = P_HEAD_TAG;
            head.h_kind = kind;
            head.h_cmd = kind;
            port::put_head(packet.data(), head);
            PEER_CHECK(write_all(fd, packet.data(), packet.size()));
        }
        uint8_t b;
        recv(fd, &b, 1, 0);  // until the other side closes
        return 0;
    });
    p_port_t *apd = p_accept(srv);
    ASSERT_NE(apd, nullptr);
    std::array<uint8_t, 256> buf{};
    int len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0) << std::hex << qor_errno;
    EXPECT_EQ(port::get_head(buf.data()).h_cmd, P_KIND_REQUEST);  // the only one kept
    EXPECT_EQ(_dl_head(&apd->pd_queue), nullptr);
    EXPECT_FALSE(apd->i_stat & PD_DOWN);
    // Shutting the socket down ends the connection both ways, so the peer's recv returns and it
    // exits; the result of the p_recv that follows is not checked.
    shutdown(apd->i_rfd, SHUT_RDWR);
    len = buf.size();
    p_recv(apd, buf.data(), &len);  // sees the peer gone
    EXPECT_EQ(p_close(apd), 0);
    EXPECT_EQ(join_peer(peer), 0);
    EXPECT_EQ(p_close(srv), 0);
}

// set_max_body returns the cap it replaces, here DEFAULT_MAX_BODY. With the cap at 1000, a head
// naming a 1001-byte body fails with E_PACKET, and the old cap is then put back.
TEST_F(PortTest, LengthCapIsSettable) {
    p_attr_t attr = loopback_attr(P_ROLE_SERVER);
    p_port_t *srv = p_open(&attr);
    ASSERT_NE(srv, nullptr);
    const uint16_t port_number = bound_port(srv);
    pid_t peer = fork_peer([=] {
        int fd = raw_linked_client(port_number);
        PEER_CHECK(fd >= 0);
        std::vector<uint8_t> pkt = header_with(P_HEAD_TAG, 1001);
        pkt.resize(pkt.size() + 1001);
        PEER_CHECK(write_all(fd, pkt.data(), pkt.size()));
        uint8_t b;
        recv(fd, &b, 1, 0);
        return 0;
    });
    std::size_t old = port::set_max_body(1000);
    EXPECT_EQ(old, port::DEFAULT_MAX_BODY);
    p_port_t *apd = p_accept(srv);
    ASSERT_NE(apd, nullptr);
    std::vector<uint8_t> buf(2048);
    int len = buf.size();
    EXPECT_EQ(p_recv(apd, buf.data(), &len), -1);
    EXPECT_EQ(qor_errno, port::E_PACKET);
    port::set_max_body(old);
    EXPECT_EQ(p_close(apd), 0);
    EXPECT_EQ(join_peer(peer), 0);
    EXPECT_EQ(p_close(srv), 0);
}

// Each write of a stream packet is at most r_bufsize bytes.  A sequenced-packet socket
// keeps write boundaries, so the reader sees every write as it was made.
TEST(StreamChunks, LargePacketIsWrittenInBufferSizedChunks) {
    // A bare descriptor on the stack that never went through p_open: both the send and receive
    // descriptors are one end of the pair, and i_cfd is -1.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    p_port_t pd{};
    pd.pd_local = loopback_attr(P_ROLE_CLIENT);
    pd.i_sfd = pd.i_rfd = sv[0];
    pd.i_cfd = -1;
    std::vector<ssize_t> writes;
    // The reader runs on its own thread so __p_send is not held up by a full socket buffer; it
    // stops once 120000 bytes, the whole packet, have arrived, or on an error or close.
    std::thread reader([&] {
        std::vector<uint8_t> buf(200000);
        std::size_t total = 0;
        while (total < 120000) {
            ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
            if (n <= 0) break;
            writes.push_back(n);
            total += static_cast<std::size_t>(n);
        }
    });
    // make_packet adds the head to the length given, so the packet is 120000 bytes, the total the
    // reader waits for.
    std::vector<uint8_t> pkt = make_packet(120000 - 40);
    EXPECT_EQ(__p_send(&pd, pkt.data(), pkt.size(), &pd.pd_remote.r_addr), 0);
    reader.join();
    // Chunks of 52000 mean the record's r_bufsize is 52000: two full writes and 16000 left over,
    // and 52000 + 52000 + 16000 = 120000.
    EXPECT_EQ(writes, (std::vector<ssize_t>{52000, 52000, 16000}));
    EXPECT_EQ(__p_send(&pd, pkt.data(), 0, &pd.pd_remote.r_addr), 0);  // nothing to write
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

namespace {

// A name and a function that spoils one field of an otherwise usable server record.
struct BadRecord {
    const char *what;
    void (*spoil)(p_attr_t &);
};

// Each row breaks one thing p_open checks: a frame size above zero, a buffer size that is not
// negative, a nonzero retransmission floor, a known port type and a known role.
const BadRecord bad_records[] = {
    {"frame size zero", [](p_attr_t &a) { a.r_frame = 0; }},
    {"buffer size negative", [](p_attr_t &a) { a.r_bufsize = -1; }},
    {"retransmission floor zero", [](p_attr_t &a) { a.r_rto_min = 0; }},
    {"unknown port type", [](p_attr_t &a) { a.r_type = 4; }},
    {"unknown role", [](p_attr_t &a) { a.r_role = 3; }},
};

using port_test::PortTest;

class UnusableRecord : public PortTest, public ::testing::WithParamInterface<BadRecord> {};

// qor_errno is cleared first, so E_LINK can only come from this p_open; the port list must stay
// empty, so a refused record leaves no entry behind.
TEST_P(UnusableRecord, IsRefusedByOpenAndListsNothing) {
    p_attr_t attr = port_test::loopback_attr(P_ROLE_SERVER);
    GetParam().spoil(attr);
    qor_errno = 0;
    EXPECT_EQ(p_open(&attr), nullptr);
    EXPECT_EQ(qor_errno, port::E_LINK);
    EXPECT_EQ(_dl_head(&_p_port_list), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableRecord, ::testing::ValuesIn(bad_records),
                         [](const auto &info) { return zt_test::test_name(info.param.what); });

// A record on the stack carries the port tag and the open and linked flags but was never opened.
// p_recv fails with E_DOWN and p_close with E_PORT, so the tag and flags alone are not enough.
TEST_F(PortTest, CallsRefuseWhatIsNotADescriptor) {
    p_port_t stranger{};
    stranger.i_id = P_PORT_TAG;
    stranger.i_stat = PD_OPEN | PD_LINKED;
    std::array<uint8_t, 64> buf{};
    int len = buf.size();
    EXPECT_EQ(p_recv(&stranger, buf.data(), &len), -1);
    EXPECT_EQ(qor_errno, port::E_DOWN);
    EXPECT_EQ(p_close(&stranger), -1);
    EXPECT_EQ(qor_errno, port::E_PORT);
    EXPECT_EQ(p_close(nullptr), -1);
    p_port_t *out = nullptr;
    // A null output array is refused with E_LINK.
    EXPECT_EQ(p_select(nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(qor_errno, port::E_LINK);
    EXPECT_EQ(p_select(&out, 0, nullptr, 0), 0);  // no ports: the time-out
    EXPECT_EQ(qor_errno, port::E_TIMEOUT);
}

}  // namespace
