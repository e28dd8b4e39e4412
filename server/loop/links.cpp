// Input and output of one link without waiting on its peer: requests are read as far as
// the link's inbox has room, replies are queued and written as the socket drains.  A
// link whose socket does not take its replies is read no further until it does; one
// whose queued replies pass its limit (-q), or its share of the server-wide bound (-B)
// while the server holds more than that, is not served either.  So a peer that does not
// read holds back only itself, its requests wait in its own socket, and the server does
// no work for it.
#include "server/state/server.h"

namespace ztserver {
namespace {

void take_reply(Link &l) REQUIRES(server_lock) {
    const std::size_t size = l.out.front().size();
    l.out_bytes -= size;
    held_change(-static_cast<std::ptrdiff_t>(size));
    l.out.pop_front();
    l.out_off = 0;
}

// Its queued replies hold it back: past its own limit, or past its share of what the
// server as a whole may hold.  A link with no reply waiting is never held back, so that
// one holding results can still close them.
bool held_by_replies(const Link &l) REQUIRES(server_lock) {
    return !l.out.empty() && (l.out_bytes > g_server.limits.out_max || over_share(l, 0));
}

// Takes the `count` packets just filed on the port into the inbox.  Replies and data
// nobody asked for are dropped; the peer's disconnect ends the link once its replies
// are out.
void take_filed(Link &l, int count) {
    for (int i = 0; i < count && !l.closing; ++i) {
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
            rc = p_response(l.pd, packet.data(), &len);
        } else {
            rc = p_read(l.pd, packet.data(), &len);
        }
        if (rc != 0) {
            l.gone = true;
            return;
        }
        if (!(head.h_kind & P_KIND_REQUEST)) continue;
        if (head.h_type == P_LINK_TYPE) {
            // The peer's disconnect: p_close answers it when the link is released.
            l.closing = true;
            return;
        }
        l.inbox_bytes += packet.size();
        l.inbox.push_back(std::move(packet));
    }
}

}  // namespace

void cut(Link &l) {
    if (l.pd != nullptr) p_abort(l.pd);
}

void flush_output(Link &l) {
    while (!l.gone && !l.out.empty()) {
        Bytes &front = l.out.front();
        const int left = static_cast<int>(front.size() - l.out_off);
        // A reply is checked and stamped as it starts; the rest of it follows as is.
        const int n = l.out_off == 0 ? p_reply_nowait(l.pd, front.data(), left)
                                     : p_output(l.pd, front.data() + l.out_off, left);
        if (n < 0) {
            l.gone = true;
            return;
        }
        if (n > 0) l.out_moved_ms = now_ms();
        if (n < left) {
            l.out_off += static_cast<std::size_t>(n);
            return;
        }
        take_reply(l);
    }
}

void queue_reply(Link &l, Bytes &reply) {
    if (l.pd == nullptr) {
        l.sent.push_back(reply);
        return;
    }
    if (l.gone) return;
    if (l.out.empty()) l.out_moved_ms = now_ms();
    l.out_bytes += reply.size();
    held_change(static_cast<std::ptrdiff_t>(reply.size()));
    l.out.push_back(std::move(reply));
    flush_output(l);
    const bool held = held_by_replies(l);
    if (held && !l.held_back)
        log_line(LogKind::server,
                 "limit reached: %zu bytes of replies queued for %s, which is neither read nor "
                 "served until they drain (%s)",
                 l.out_bytes, link_text(l).c_str(),
                 l.out_bytes > g_server.limits.out_max ? "-q" : "its share of -B");
    l.held_back = held;
}

void drop_output(Link &l) {
    held_change(-static_cast<std::ptrdiff_t>(l.out_bytes));
    l.out.clear();
    l.out_bytes = 0;
    l.out_off = 0;
}

// A link whose socket has not taken its last replies is not read: it is not reading
// itself, and requests taken from it would only build more replies it cannot take while
// the others wait their turn.  Those already read are still served (within -q and -B).
bool may_read(const Link &l) {
    const Limits &lim = g_server.limits;
    return !l.gone && !l.closing && l.out.empty() &&
           static_cast<int>(l.inbox.size()) < lim.inbox_max && l.inbox_bytes < lim.inbox_bytes_max;
}

bool may_serve(const Link &l) {
    if (l.gone || l.closing || l.serving || l.inbox.empty() || held_by_replies(l)) return false;
    if (g_server.exclusive != nullptr && g_server.exclusive != &l) return false;
    if (l.parked.kind == Parked::none) return true;
    // A cancel reaches a parked event wait at once.
    return l.parked.kind == Parked::event &&
           port::get_head(l.inbox.front().data()).h_cmd == RDB_EVENT_CANCEL;
}

void read_link(Link &l) {
    if (!may_read(l)) return;
    const int room = g_server.limits.inbox_max - static_cast<int>(l.inbox.size());
    const int filed = p_input(l.pd, room);
    if (filed < 0) {
        l.gone = true;  // the peer is gone, or its stream cannot be trusted
        return;
    }
    if (port::state_of(l.pd) & PD_CNTL) {
        // The only control byte a client sends says that it is leaving.
        p_cntl_recv(l.pd);
        if (port::state_of(l.pd) & PD_DOWN) {
            l.gone = true;
            return;
        }
    }
    take_filed(l, filed);
    if (p_input_partial(l.pd) == 0) {
        l.partial_ms = 0;
    } else if (l.partial_ms == 0) {
        l.partial_ms = now_ms();
    }
}

}  // namespace ztserver
