// ztServer: the event loop and the links.  One thread waits with poll on the listening
// port and every accepted port, takes each complete request into its link's inbox and
// serves the inboxes in order; a request that must wait is parked on its link and
// served again when the transaction it waits for ends.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/server.h"
#include "server/store.h"

namespace ztserver {
namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
}

// Requests of a peer are bounded in time once they have begun to arrive.
constexpr int kPacketWaitMs = 5000;

int usage() {
    std::printf(
        "usage: ztServer [-d TRACE] [-f DBFILE] [-D DATADIR] [-U USER]... [-A ADDRESS]...\n"
        "                [-t SECONDS] [PORTNAME]\n");
    return 1;
}

// A port whose stream can no longer be trusted: cut it so that the transport sees the
// peer gone and the port can be closed without a handshake.
void cut(Link &l) {
    if (l.pd == nullptr) return;
    if (l.pd->i_rfd >= 0) ::shutdown(l.pd->i_rfd, SHUT_RDWR);
    uint8_t head[port::HEAD_SIZE];
    while (p_peek(l.pd, head, sizeof head, 0) >= 0) {
        int len = 0;
        // Whatever is still queued is dropped with the port.
        if (p_recv(l.pd, nullptr, &len) != 0) break;
    }
}

// Takes every complete packet that has arrived on the link into its inbox.
void take_packets(Link &l) {
    for (;;) {
        uint8_t head_bytes[port::HEAD_SIZE];
        if (p_peek(l.pd, head_bytes, sizeof head_bytes, 0) < 0) {
            if (qor_errno != port::E_NODATA) l.gone = true;
            return;
        }
        const p_head_t head = port::get_head(head_bytes);
        Bytes packet(port::HEAD_SIZE + static_cast<std::size_t>(head.h_len));
        int len = static_cast<int>(packet.size());
        int rc;
        if (head.h_kind & P_KIND_REQUEST) {
            rc = p_recv(l.pd, packet.data(), &len);
        } else if (head.h_kind & P_KIND_REPLY) {
            rc = p_response(l.pd, packet.data(), &len);  // nobody asked: dropped
        } else if (head.h_kind & P_KIND_DATA) {
            rc = p_read(l.pd, packet.data(), &len);  // nobody asked: dropped
        } else {
            // A packet no call can take would block the stream for good.
            cut(l);
            l.gone = true;
            return;
        }
        if (rc != 0) {
            l.gone = true;
            return;
        }
        if (!(head.h_kind & P_KIND_REQUEST)) continue;
        if (head.h_type == P_LINK_TYPE) {
            // The peer's disconnect: p_close answers it when the link is released.
            l.gone = true;
            return;
        }
        l.inbox.push_back(std::move(packet));
    }
}

// Serves the link's inbox until it is empty or a request parks.  A cancel reaches a
// parked event wait at once.
void pump(Link &l) {
    while (!l.gone && !l.inbox.empty()) {
        if (l.parked.kind != Parked::none) {
            const p_head_t head = port::get_head(l.inbox.front().data());
            if (!(l.parked.kind == Parked::event && head.h_cmd == RDB_EVENT_CANCEL)) return;
        }
        Bytes req = std::move(l.inbox.front());
        l.inbox.pop_front();
        dispatch(l, req);
    }
}

void release_link(Link &l) {
    qor::Trace tr(M_RDB, "release_link");
    QOR_NOTE(tr, qor::LV_A, "port=0x%x,pid=%d\n", l.port_addr, l.pid);
    release_link_objects(l);
    db_close(l.db);
    l.db = nullptr;
    addr_free(l.port_addr);
    addr_free(l.entry_addr);
    if (l.pd != nullptr) {
        if (p_close(l.pd) != 0) {
            cut(l);
            p_close(l.pd);
        }
        l.pd = nullptr;
    }
    tr.ret();
}

void release_gone() {
    for (std::size_t i = 0; i < g_server.links.size();) {
        Link &l = *g_server.links[i];
        if (!l.gone) {
            ++i;
            continue;
        }
        release_link(l);
        g_server.links.erase(g_server.links.begin() + static_cast<long>(i));
        // Its transaction is over: what waited for it goes on.
        wake_parked();
    }
}

void accept_link(p_port_t *listener) {
    qor::Trace tr(M_RDB, "accept_link");
    p_port_t *pd = p_accept(listener);
    if (pd == nullptr) {
        QOR_NOTE(tr, qor::LV_A, "p_accept: %s\n", qor_errstr());
        return tr.ret();
    }
    p_set_timeout(pd, kPacketWaitMs);
    auto l = std::make_unique<Link>();
    l->pd = pd;
    l->port_addr = addr_new(ObjKind::port, 372);
    l->entry_addr = addr_new(ObjKind::entry, 120);
    QOR_NOTE(tr, qor::LV_A, "port=0x%x\n", l->port_addr);
    g_server.links.push_back(std::move(l));
    tr.ret();
}

void expire_locks() {
    const int64_t now = now_ms();
    for (auto &l : g_server.links) {
        if (l->parked.kind != Parked::lock || l->parked.deadline_ms > now) continue;
        Bytes reply = l->parked.request.size() >= port::HEAD_SIZE &&
                              port::get_head(l->parked.request.data()).h_cmd == RDB_SQL
                          ? reply_of(l->parked.request, 40, rdb::E_LOCKED)
                          : error_reply(l->parked.request, rdb::E_LOCKED);
        l->parked = Parked{};
        send(*l, reply);
    }
}

int poll_timeout() {
    int64_t wait = 1000;  // the terminate flags are looked at now and then regardless
    const int64_t now = now_ms();
    for (auto &l : g_server.links)
        if (l->parked.kind == Parked::lock)
            wait = std::min(wait, std::max<int64_t>(l->parked.deadline_ms - now, 0));
    return static_cast<int>(wait);
}

void shutdown_all() {
    for (auto &l : g_server.links) {
        if (l->parked.kind != Parked::none) {
            Bytes reply = error_reply(l->parked.request, rdb::E_STOP);
            if (l->parked.kind == Parked::event) addr_free(l->parked.wait_addr);
            l->parked = Parked{};
            send(*l, reply);
        }
        l->gone = true;
    }
    release_gone();
    db_close(g_server.admin);
    g_server.admin = nullptr;
}

}  // namespace

int serve_forever(p_port_t *listener) {
    while (!g_server.shutting_down && !g_interrupted && !qor_isterm()) {
        std::vector<pollfd> fds;
        fds.push_back({listener->i_rfd, POLLIN, 0});
        for (auto &l : g_server.links)
            fds.push_back({l->pd != nullptr ? l->pd->i_rfd : -1, POLLIN | POLLPRI, 0});
        const int n = poll(fds.data(), fds.size(), poll_timeout());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("ztServer: poll");
            return 1;
        }
        if (fds[0].revents & POLLIN) accept_link(listener);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            Link &l = *g_server.links[i - 1];
            if (fds[i].revents != 0) take_packets(l);
            pump(l);
            if (g_server.shutting_down) break;
        }
        expire_locks();
        release_gone();
        for (auto &l : g_server.links) pump(*l);
        release_gone();
    }
    return 0;
}

int start(int argc, char **argv) {
    std::string path = "zt.db";
    std::string data_dir;
    const char *name = "dbServer1";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-f" && i + 1 < argc) {
            path = argv[++i];
        } else if (arg == "-U" && i + 1 < argc) {
            if (!allow_user(argv[++i])) return usage();
        } else if (arg == "-A" && i + 1 < argc) {
            if (!allow_host(argv[++i])) return usage();
        } else if (arg == "-D" && i + 1 < argc) {
            data_dir = argv[++i];
        } else if (arg == "-t" && i + 1 < argc) {
            char *end = nullptr;
            const long s = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || s < 0 || s > 86400) return usage();
            g_server.lock_timeout_s = static_cast<int>(s);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else if (i == argc - 1) {
            name = argv[i];
        } else {
            return usage();
        }
    }
    p_attr_t attr{};
    if (p_getaddrbyname(name, &attr) != 0) {
        std::printf("ztServer: cannot resolve %s: %s\n", name, qor_errstr());
        return 1;
    }
    attr.r_role = P_ROLE_SERVER;
    attr.r_type = P_TYPE_STREAM;
    if (attr.r_backlog <= 0) attr.r_backlog = 16;
    attr.r_backlog = std::max(attr.r_backlog, 64);
    attr.r_timeout = kPacketWaitMs;
    g_server.path = path;
    const bool own_dir = !data_dir.empty();
    if (int code = use_data_dir(own_dir ? data_dir : folder_of(path), own_dir); code != 0) {
        qor_errno = code;
        std::printf("ztServer: cannot %s %s: %s\n",
                    own_dir ? "use data directory" : "open database",
                    (own_dir ? data_dir : path).c_str(), qor_errstr());
        return 1;
    }
    int code = db_create_file(path);
    if (code == 0) code = db_open(path, &g_server.admin);
    if (code == 0) {
        code = load_catalog(g_server.admin, &g_server.catalog);
        if (code != 0) db_close(g_server.admin);
    }
    if (code != 0) {
        qor_errno = code;
        std::printf(code == kBadFile
                        ? "ztServer: %s is not a zt database or its catalogue does not hold: %s\n"
                        : "ztServer: cannot open database %s: %s\n",
                    path.c_str(), qor_errstr());
        return 1;
    }
    p_port_t *listener = p_open(&attr);
    if (listener == nullptr) {
        std::printf("ztServer: cannot listen on %s: %s\n", name, qor_errstr());
        db_close(g_server.admin);
        return 1;
    }
    g_server.table_head = addr_new(ObjKind::table_head, 8);
    g_server.port_head = addr_new(ObjKind::port_head, 8);

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);  // a clean shutdown rather than the runtime's exit
    std::signal(SIGPIPE, SIG_IGN);

    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &listener->pd_local.r_addr.a_sin.sin_addr, host, sizeof host);
    std::printf("ztServer: listening on %s:%u, database %s\n", host,
                ntohs(listener->pd_local.r_addr.a_sin.sin_port), path.c_str());
    std::fflush(stdout);

    const int status = serve_forever(listener);
    shutdown_all();
    p_close(listener);
    return status;
}

}  // namespace ztserver

int qor_main(int argc, char **argv) {
    return ztserver::start(argc, argv);
}
