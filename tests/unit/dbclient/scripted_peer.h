// A scripted server for the database client tests: a child process that listens on a
// loopback port with our own transport, accepts one link, records every request it
// receives byte for byte, and answers from a script of replies given by the test.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "dbclient/rdb_wire.h"
#include "test_support.h"
#include "transport/port.h"

namespace db_test {

using Bytes = std::vector<uint8_t>;

// A reply packet of `total` bytes coded `cmd`, with h_err `err`; `fill` writes the body.
inline Bytes reply(int cmd, int total, int err = 0,
                   const std::function<void(uint8_t *)> &fill = {}) {
    Bytes bytes(static_cast<size_t>(total));
    p_head_t head{};
    head.h_tag = P_HEAD_TAG;
    head.h_kind = P_KIND_REPLY;
    head.h_err = err;
    head.h_len = total - 40;
    head.h_type = RDB_FAMILY;
    head.h_cmd = cmd;
    port::put_head(bytes.data(), head);
    if (fill) fill(bytes.data());
    return bytes;
}

inline void put32(uint8_t *p, int offset, int32_t v) {
    port::put_i32(p + offset, v);
}

// One step of the script: take one request (unless `receive` is false), then send the
// replies; `signal_parent` sends the test process a signal between the two, and
// `last` ends the conversation after the step, whatever the client does next.
struct Step {
    std::vector<Bytes> replies;
    bool receive = true;
    int signal_parent = 0;
    bool last = false;
};

inline Step answer(Bytes r) {
    return Step{{std::move(r)}};
}
inline Step answer(std::vector<Bytes> rs) {
    return Step{std::move(rs)};
}

// The link request and its acceptance, the first step of every script.
inline Step link_ok() {
    return answer(reply(RDB_LINK, 144));
}

inline p_attr_t loopback_server() {
    p_attr_t attr{};
    attr.r_addr.a_sin.sin_family = AF_INET;
    attr.r_addr.a_sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    attr.r_type = P_TYPE_STREAM;
    attr.r_backlog = 5;
    attr.r_role = P_ROLE_SERVER;
    attr.r_frame = 0x4400;
    attr.r_retry = 6;
    attr.r_maxtime = 86400000;
    attr.r_rto_min = 1000;
    attr.r_timeout = 86400000;
    attr.r_bufsize = 52000;
    return attr;
}

class ScriptedPeer {
  public:
    // Starts the peer and names it `name` through the environment (the port name
    // resolves through a variable of that name).
    explicit ScriptedPeer(std::vector<Step> script, const std::string &name = "ZTPEER")
        : log_(dir_.file("requests")), env_(name, std::nullopt) {
        int ready[2];
        if (pipe(ready) != 0) return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            _exit(serve(script, ready[1]));
        }
        close(ready[1]);
        uint16_t number = 0;
        if (read(ready[0], &number, sizeof number) == sizeof number) port_ = number;
        close(ready[0]);
        setenv(name.c_str(), ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    }
    ~ScriptedPeer() {
        if (pid_ > 0 && !joined_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    uint16_t port() const { return port_; }

    // Waits for the peer to end (the client has gone) and returns what it received.
    std::vector<Bytes> requests() {
        if (!joined_) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            joined_ = true;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::vector<Bytes> out;
        const std::string data = zt_test::read_file(log_);
        for (size_t at = 0; at + 4 <= data.size();) {
            uint32_t len;
            std::memcpy(&len, data.data() + at, 4);
            at += 4;
            out.emplace_back(data.begin() + static_cast<long>(at),
                             data.begin() + static_cast<long>(at + len));
            at += len;
        }
        return out;
    }
    // 0 when the peer played its whole script.
    int exit_code() {
        requests();
        return exit_code_;
    }

  private:
    int serve(const std::vector<Step> &script, int ready_fd) {
        _dl_init(&_p_port_list);
        p_attr_t attr = loopback_server();
        p_port_t *listener = p_open(&attr);
        if (listener == nullptr) return 10;
        const uint16_t number = ntohs(listener->pd_local.r_addr.a_sin.sin_port);
        if (write(ready_fd, &number, sizeof number) != sizeof number) return 11;
        close(ready_fd);
        p_port_t *pd = p_accept(listener);
        if (pd == nullptr) return 12;
        std::FILE *log = std::fopen(log_.c_str(), "wb");
        if (log == nullptr) return 13;
        std::vector<uint8_t> buffer(1 << 20);
        auto take = [&]() {
            int len = static_cast<int>(buffer.size());
            if (p_recv(pd, buffer.data(), &len) != 0) return false;
            // The client's disconnect request ends the conversation; p_close answers it.
            if (port::get_head(buffer.data()).h_type == P_LINK_TYPE) return false;
            const uint32_t n = static_cast<uint32_t>(len);
            std::fwrite(&n, 4, 1, log);
            std::fwrite(buffer.data(), 1, n, log);
            std::fflush(log);
            return true;
        };
        int result = 0;
        for (const Step &step : script) {
            if (step.receive && !take()) {
                result = 20;
                break;
            }
            if (step.signal_parent != 0) kill(getppid(), step.signal_parent);
            for (Bytes r : step.replies) {
                if (p_reply(pd, r.data(), static_cast<int>(r.size())) != 0) result = 21;
            }
            if (step.last) {
                std::fclose(log);
                _exit(result);
            }
        }
        // Whatever else arrives is recorded, unanswered, until the client goes.
        while (result == 0 && take()) {
        }
        std::fclose(log);
        p_close(pd);
        p_close(listener);
        return result;
    }

    zt_test::TempDir dir_;
    std::string log_;
    zt_test::ScopedEnv env_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool joined_ = false;
    int exit_code_ = -1;
};

inline p_head_t head_of(const Bytes &b) {
    return port::get_head(b.data());
}
inline int32_t field(const Bytes &b, int offset) {
    return port::get_i32(b.data() + offset);
}
inline std::string text_field(const Bytes &b, int offset, int width) {
    return std::string(reinterpret_cast<const char *>(b.data() + offset),
                       static_cast<size_t>(width));
}

}  // namespace db_test
