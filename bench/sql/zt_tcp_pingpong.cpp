// zt_tcp_pingpong [ROUNDS] [BYTES]: the floor a statement round trip is measured against.
// A child process answers every BYTES-byte request (40 by default) with BYTES bytes over a
// loopback TCP connection with TCP_NODELAY, as a server answers a client; the parent
// sends ROUNDS requests (10,000 by default) one after another and prints the microseconds
// per round trip, then the processor time of both processes per round trip.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::exit(1);
}

void no_delay(int fd) {
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) die("setsockopt");
}

// Whole buffers each way: false when the peer has gone.
bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

double cpu_seconds(int who) {
    rusage use{};
    getrusage(who, &use);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

void answer(int listener, size_t bytes) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) die("accept");
    no_delay(fd);
    std::vector<char> buffer(bytes);
    while (read_all(fd, buffer.data(), bytes) && write_all(fd, buffer.data(), bytes)) {
    }
    _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 10000;
    const long bytes_arg = argc > 2 ? std::atol(argv[2]) : 40;
    if (rounds < 1 || bytes_arg < 1 || bytes_arg > 1 << 20) {
        std::fprintf(stderr, "usage: zt_tcp_pingpong [ROUNDS] [BYTES]\n");
        return 2;
    }
    const auto bytes = static_cast<size_t>(bytes_arg);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("bind");
    if (listen(listener, 1) != 0) die("listen");
    if (getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) die("getsockname");
    const pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) answer(listener, bytes);
    close(listener);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("connect");
    no_delay(fd);
    std::vector<char> buffer(bytes, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        if (!write_all(fd, buffer.data(), bytes) || !read_all(fd, buffer.data(), bytes))
            die("round trip");
    }
    const auto end = std::chrono::steady_clock::now();
    close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    const double us = std::chrono::duration<double, std::micro>(end - start).count();
    const double cpu_us = cpu_seconds(RUSAGE_SELF) * 1e6 + cpu_seconds(RUSAGE_CHILDREN) * 1e6;
    std::printf("%.1f %.1f\n", us / static_cast<double>(rounds),
                cpu_us / static_cast<double>(rounds));
    return 0;
}
