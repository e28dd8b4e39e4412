// The port transport against raw TCP on loopback, two processes each: request/reply
// round trips and one-way bulk packets of the same sizes.  Times and rates are wall-clock,
// since the work is shared by two processes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/port.h"

namespace {

p_attr_t loopback_attr(int role, uint16_t port_number) {
    p_attr_t attr{};
    if (p_getaddrbyname("localhost", &attr) != 0) std::abort();
    attr.r_addr.a_sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    attr.r_addr.a_sin.sin_port = htons(port_number);
    attr.r_role = role;
    return attr;
}

// Fills the packet with 0x5A and writes the header at its front. Size counts the header: with the
// 40-byte header, 1024 gives h_len 984. Size must be at least HEAD_SIZE.
std::vector<uint8_t> packet(std::size_t size) {
    std::vector<uint8_t> bytes(size, 0x5A);
    p_head_t head{};
    head.h_len = static_cast<int32_t>(size - port::HEAD_SIZE);
    head.h_type = 1;
    port::put_head(bytes.data(), head);
    return bytes;
}

// The serving process: answers requests with the same bytes, swallows data packets,
// and leaves when the client disconnects.
[[noreturn]] void port_server(p_port_t *srv) {
    p_port_t *pd = p_accept(srv);
    if (pd == nullptr) _exit(1);
    // Each packet must fit in 1 MiB; the largest size benchmarked is 120000.
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        int len = static_cast<int>(buf.size());
        // Peeks at the header alone to choose how the packet is read. Data packets are taken with
        // p_read and get no reply; anything else goes through p_recv.
        if (p_peek(pd, buf.data(), port::HEAD_SIZE, 1) < 0) _exit(2);
        p_head_t head = port::get_head(buf.data());
        if (head.h_kind == P_KIND_DATA) {
            if (p_read(pd, buf.data(), &len) != 0) _exit(3);
            continue;
        }
        if (p_recv(pd, buf.data(), &len) != 0) _exit(4);
        // A link-type packet ends the loop. Every other request is echoed back with its own bytes
        // and length.
        if (head.h_type == P_LINK_TYPE) break;
        if (p_reply(pd, buf.data(), len) != 0) _exit(5);
    }
    p_close(pd);
    _exit(0);
}

struct PortPair {
    pid_t child = -1;
    p_port_t *pd = nullptr;

    PortPair() {
        // The port list is initialized before the first p_open.
        _dl_init(&_p_port_list);
        p_attr_t sattr = loopback_attr(P_ROLE_SERVER, 0);
        p_port_t *srv = p_open(&sattr);
        if (srv == nullptr) std::abort();
        uint16_t port_number = ntohs(srv->pd_local.r_addr.a_sin.sin_port);
        // The fork comes after p_open, so the child serves on the listening port it inherits. The
        // parent then closes its own copy.
        child = fork();
        if (child == 0) port_server(srv);
        p_close(srv);
        p_attr_t local = loopback_attr(P_ROLE_CLIENT, 0);
        p_attr_t remote = loopback_attr(P_ROLE_SERVER, port_number);
        pd = p_open(&local);
        if (pd == nullptr || p_connect(pd, &remote) != 0) std::abort();
    }
    // Disconnects before closing, then reaps the child, which leaves on a link-type packet or a
    // failed read.
    ~PortPair() {
        p_disconnect(pd);
        p_close(pd);
        int status = 0;
        waitpid(child, &status, 0);
    }
    void round_trip(std::vector<uint8_t> &req, std::vector<uint8_t> &rsp) {
        if (p_request(pd, req.data(), static_cast<int>(req.size())) != 0) std::abort();
        // len starts at rsp's capacity; the echoed reply is as long as the request.
        int len = static_cast<int>(rsp.size());
        if (p_response(pd, rsp.data(), &len) != 0) std::abort();
    }
};

// Loops until all n bytes arrive. Returns false on a closed peer or an error.
bool read_exact(int fd, uint8_t *p, std::size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const uint8_t *p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a vanished peer show up as a failed send rather than a SIGPIPE.
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Raw TCP with the same framing: a 40-byte header giving the length, then the body.
// The server echoes requests (kind 2) and swallows everything else.
struct RawPair {
    pid_t child = -1;
    int fd = -1;

    RawPair() {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(lfd, 1) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
            std::abort();
        child = fork();
        if (child == 0) serve(lfd);
        close(lfd);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) std::abort();
    }
    ~RawPair() {
        close(fd);
        int status = 0;
        waitpid(child, &status, 0);
    }
    [[noreturn]] static void serve(int lfd) {
        int c = accept(lfd, nullptr, nullptr);
        std::vector<uint8_t> buf(1 << 20);
        while (read_exact(c, buf.data(), port::HEAD_SIZE)) {
            p_head_t head = port::get_head(buf.data());
            // The whole packet length comes from the header's h_len; the body is read straight
            // after the header.
            std::size_t size = port::HEAD_SIZE + static_cast<std::size_t>(head.h_len);
            if (!read_exact(c, buf.data() + port::HEAD_SIZE, size - port::HEAD_SIZE)) break;
            if (head.h_kind == P_KIND_REQUEST && !write_all(c, buf.data(), size)) break;
        }
        _exit(0);
    }
    // Rewrites the kind in pkt's own header, so the same buffer can go out as a request or as
    // data.
    void send_packet(std::vector<uint8_t> &pkt, int kind) {
        p_head_t head = port::get_head(pkt.data());
        head.h_kind = kind;
        port::put_head(pkt.data(), head);
        if (!write_all(fd, pkt.data(), pkt.size())) std::abort();
    }
    void round_trip(std::vector<uint8_t> &req, std::vector<uint8_t> &rsp) {
        send_packet(req, P_KIND_REQUEST);
        if (!read_exact(fd, rsp.data(), req.size())) std::abort();
    }
};

template <class Pair>
void BM_RoundTrip(benchmark::State &state) {
    Pair pair;
    std::vector<uint8_t> req = packet(static_cast<std::size_t>(state.range(0)));
    std::vector<uint8_t> rsp(req.size());
    for (auto _ : state) pair.round_trip(req, rsp);
    // Each iteration moves the request and its echo, so bytes are counted twice.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * req.size()));
}

void bulk_one(PortPair &pair, std::vector<uint8_t> &pkt) {
    if (p_write(pair.pd, pkt.data(), static_cast<int>(pkt.size())) != 0) std::abort();
}
void bulk_one(RawPair &pair, std::vector<uint8_t> &pkt) {
    pair.send_packet(pkt, P_KIND_DATA);
}

// One-way packets; a final round trip makes sure the receiver has taken them all.
template <class Pair>
void BM_Bulk(benchmark::State &state) {
    Pair pair;
    std::vector<uint8_t> pkt = packet(static_cast<std::size_t>(state.range(0)));
    std::vector<uint8_t> sync = packet(port::HEAD_SIZE), back(port::HEAD_SIZE);
    // bulk_one chooses p_write or a raw data packet, depending on the pair type.
    for (auto _ : state) bulk_one(pair, pkt);
    // The server handles packets in order, so this echo arrives only after it has read every
    // packet sent before it.
    pair.round_trip(sync, back);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pkt.size()));
}

// Each Arg is the whole packet size, header included, as passed to packet().
BENCHMARK_TEMPLATE(BM_RoundTrip, PortPair)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(52000)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, RawPair)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(52000)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Bulk, PortPair)->Arg(1024)->Arg(52000)->Arg(120000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Bulk, RawPair)->Arg(1024)->Arg(52000)->Arg(120000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
