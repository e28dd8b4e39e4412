// The receive queue of a port.  Everything a port receives is filed here before anyone
// looks at it, so that replies, requests and data can be taken by kind in the order
// they arrived.
#include <algorithm>
#include <cstring>

#include "transport/p_intern.h"

// Static, so that it is empty before anything can run: no prologue of the runtime needs
// to know about ports.
dl_link_t _p_port_list = {&_p_port_list, &_p_port_list};

namespace port {
namespace {

bool is_complete_packet(const p_qnode_t *node) {
    return node->q_tag == P_HEAD_TAG && node->q_state == 1;
}
bool is_assembly(const p_qnode_t *node) {
    return node->q_tag == P_FRAME_TAG && node->q_state != 1;
}
bool is_response(const p_qnode_t *node) {
    return node->q_tag == P_FRAME_TAG && node->q_state == 1;
}

bool is_disconnect_request(const p_head_t &head) {
    return (head.h_kind & P_KIND_REQUEST) != 0 && head.h_type == P_LINK_TYPE &&
           head.h_cmd == P_LINK_DISCONNECT;
}

// One sender's packet numbers only grow, so `a` is later than `b` when the difference
// is positive in 32 bits; this survives the counter wrapping.
bool later(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) > 0;
}

p_frag_t *as_frag(dl_link_t *link) {
    return static_cast<p_frag_t *>(link);
}

// Frames addressed by handle 0 are link requests: they reach only a port that waits for
// links, found by its id.
p_port_t *by_id(int32_t id) {
    if (id < 0) return nullptr;
    for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list; at = at->next) {
        p_port_t *pd = as_port(at);
        if (pd->i_id == P_PORT_TAG && is_dgram(pd) && pd->pd_local.r_role == P_ROLE_SERVER &&
            !has(pd, PD_LINKED) && pd->pd_local.r_addr.a_id == id)
            return pd;
    }
    return nullptr;
}

p_qnode_t *new_node(int32_t tag, int32_t state, const p_frame_t &frame) {
    auto *node = static_cast<p_qnode_t *>(qor_zalloc(sizeof(p_qnode_t)));
    if (node == nullptr) return nullptr;
    _dl_init(&node->q_frags);
    node->q_tag = tag;
    node->q_state = state;
    node->q_peer = frame.f_src;
    node->q_pkt = frame.f_pkt;
    return node;
}

// The last fragment of an assembly, or null.
p_frag_t *last_frag(p_qnode_t *node) {
    dl_link_t *tail = _dl_tail(&node->q_frags);
    return tail == nullptr ? nullptr : as_frag(tail);
}

// A finished datagram packet must carry a whole header that tells its true length;
// anything else cannot be handed to a program.
bool readable_packet(p_qnode_t *node) {
    dl_link_t *first = _dl_head(&node->q_frags);
    if (first == nullptr || as_frag(first)->fr_len < static_cast<int32_t>(HEAD_SIZE)) return false;
    p_head_t head = get_head(as_frag(first)->fr_buf + FRAME_SIZE);
    return head.h_tag == P_HEAD_TAG &&
           static_cast<int64_t>(head.h_len) + static_cast<int64_t>(HEAD_SIZE) == node->q_len;
}

}  // namespace

p_head_t packet_head(const p_qnode_t *node) {
    if (node->q_buf != nullptr) return get_head(node->q_buf);
    // Complete datagram packets always hold a first fragment of 40 bytes or more.
    const auto *first = static_cast<const p_frag_t *>(node->q_frags.next);
    return get_head(first->fr_buf + FRAME_SIZE);
}

int check_frame(const uint8_t *bytes, std::size_t size, int32_t max_frame, p_frame_t *frame) {
    if (size < FRAME_SIZE) return E_PACKET;
    p_frame_t f = get_frame(bytes);
    if (f.f_tag != P_FRAME_TAG || f.f_len < 0 || f.f_len > max_frame ||
        static_cast<std::size_t>(f.f_len) != size - FRAME_SIZE)
        return E_PACKET;
    *frame = f;
    return 0;
}

}  // namespace port

using namespace port;

void _p_data_init(dl_link_t *queue) {
    qor::Trace tr(M_LINK, "_p_data_init");
    _dl_init(queue);
    tr.ret();
}

int _p_put_packet(p_port_t *pd, uint8_t *buffer) {
    qor::Trace tr(M_LINK, "_p_put_packet");
    if (pd->i_id != P_PORT_TAG) {
        qor_free(buffer);
        return tr.ret(port::E_DOWN);
    }
    auto *node = static_cast<p_qnode_t *>(qor_zalloc(sizeof(p_qnode_t)));
    if (node == nullptr) {
        qor_free(buffer);
        return tr.ret(port::E_NOMEM);
    }
    _dl_init(&node->q_frags);
    node->q_state = 1;
    node->q_tag = P_HEAD_TAG;
    node->q_buf = buffer;
    // The caller read exactly 40 + h_len bytes into the buffer after checking h_len.
    node->q_len = static_cast<int32_t>(port::HEAD_SIZE) + port::get_head(buffer).h_len;
    _dl_insert(node, &pd->pd_queue);  // before the head: at the tail
    return tr.ret(0);
}

// Files one received datagram frame (header and f_len bytes, already checked against
// the datagram's size) with the port it is addressed to.  The buffer becomes the
// queue's: it is kept as a fragment or a response, or released before returning.  The
// result is what the sender is told: 0 or "dupricated" (ACK), or the reason of a NACK.
int _p_put_frame(uint8_t *buffer, p_port_t **out) {
    qor::Trace tr(M_LINK, "_p_put_frame");
    const p_frame_t f = get_frame(buffer);
    *out = nullptr;
    auto refuse = [&](int code) {
        qor_free(buffer);
        return tr.ret(code);
    };

    // Destination.
    const bool by_addr = f.f_dst.a_handle == 0;
    p_port_t *pd = by_addr ? by_id(f.f_dst.a_id) : by_handle(f.f_dst.a_handle);
    if (pd == nullptr || !is_dgram(pd)) return refuse(E_REJECT);
    if (!by_addr) {
        // An accepted port takes frames from its own peer only.
        if (pd->pd_local.r_addr.a_id < 0 &&
            (pd->i_id != P_PORT_TAG || !same_sin(pd->pd_remote.r_addr.a_sin, f.f_src.a_sin))) {
            QOR_NOTE(tr, qor::LV_A, "LINK DOWN NACK FRAME RETURN\n");
            QOR_NOTE(tr, qor::LV_A, "THIS FRAME's SENDING SOURCE %d\n", f.f_src.a_sin.sin_port);
            return refuse(E_DOWN);
        }
        // A late copy of a packet already completed here: one peer's packet numbers only
        // grow, so anything up to the last completed one has been delivered.
        if ((f.f_flag & FRM_DATA) && pd->pd_last_pkt != -1 && !later(f.f_pkt, pd->pd_last_pkt) &&
            (has(pd, PD_LINKED) || pd->pd_local.r_role == P_ROLE_CLIENT)) {
            QOR_NOTE(tr, qor::LV_A, " Frame arrived reduplicatively\n");
            *out = pd;
            return refuse(E_DUP);
        }
    }
    *out = pd;

    bool kept = false;
    if (f.f_flag & FRM_START) {
        if (p_qnode_t *old = _p_find(pd, &f)) {
            // The sender starts a new packet only after giving up on the one in
            // progress; an older start is a late copy.
            if (!later(f.f_pkt, old->q_pkt)) {
                QOR_NOTE(tr, qor::LV_A, "Start frame arrived reduplicatively\n");
                return refuse(E_DUP);
            }
            _p_data_free(old);
        }
        p_qnode_t *node = new_node(P_FRAME_TAG, 0, f);
        if (node == nullptr) return refuse(E_NOMEM);
        _dl_insert(node, &pd->pd_queue);
    }
    if (f.f_flag & (FRM_DATA | FRM_END)) {
        p_qnode_t *node = _p_find(pd, &f);
        if (node == nullptr) return refuse(E_LINK);
        if (node->q_pkt != f.f_pkt) {
            QOR_NOTE(tr, qor::LV_A, " Frame arrived reduplicatively\n");
            return refuse(later(f.f_pkt, node->q_pkt) ? E_LINK : E_DUP);
        }
        p_frag_t *last = last_frag(node);
        if (!(f.f_flag & FRM_START) && (last == nullptr || last->fr_idx != f.f_idx - 1)) {
            QOR_NOTE(tr, qor::LV_A, " Frame arrived reduplicatively\n");
            return refuse(E_DUP);
        }
        if (static_cast<std::size_t>(node->q_len) + static_cast<std::size_t>(f.f_len) >
            max_body() + HEAD_SIZE) {
            _p_data_free(node);
            return refuse(E_PACKET);
        }
        auto *frag = static_cast<p_frag_t *>(qor_zalloc(sizeof(p_frag_t)));
        if (frag == nullptr) return refuse(E_NOMEM);
        frag->fr_idx = f.f_idx;
        frag->fr_len = f.f_len;
        frag->fr_buf = buffer;
        _dl_insert(frag, &node->q_frags);
        node->q_len += f.f_len;
        kept = true;
        if (f.f_flag & FRM_END) {
            if (!readable_packet(node)) {
                _p_data_free(node);
                return tr.ret(E_PACKET);
            }
            node->q_state = 1;
            node->q_tag = P_HEAD_TAG;
            pd->pd_last_pkt = f.f_pkt;
        }
    }
    if (!kept && (f.f_flag & RESPONSE_FLAGS)) {
        p_qnode_t *node = new_node(P_FRAME_TAG, 1, f);
        if (node == nullptr) return refuse(E_NOMEM);
        node->q_buf = buffer;
        _dl_insert(node, &pd->pd_queue);
        kept = true;
    }
    if (f.f_flag & FRM_CNTL) {
        pd->i_stat |= PD_CNTL;
        pd->pd_cntl = f.f_val;
    }
    if (!kept) qor_free(buffer);
    return tr.ret(0);
}

// The packet being put together from the sender of `frame`, or null.
p_qnode_t *_p_find(p_port_t *pd, const p_frame_t *frame) {
    qor::Trace tr(M_LINK, "_p_find");
    for (dl_link_t *at = pd->pd_queue.next; at != nullptr && at != &pd->pd_queue; at = at->next) {
        p_qnode_t *node = as_node(at);
        if (is_assembly(node) && same_sin(node->q_peer.a_sin, frame->f_src.a_sin))
            return tr.ret(node);
    }
    return tr.ret(static_cast<p_qnode_t *>(nullptr));
}

// The first complete packet whose kind shares a bit with `mask`.  Every link disconnect
// request the walk passes is remembered on the port, so that p_close can answer it
// even after the request itself was taken.
p_qnode_t *_p_data_packet(p_port_t *pd, int mask) {
    qor::Trace tr(M_LINK, "_p_data_packet");
    for (dl_link_t *at = pd->pd_queue.next; at != nullptr && at != &pd->pd_queue; at = at->next) {
        p_qnode_t *node = as_node(at);
        if (!is_complete_packet(node)) continue;
        p_head_t head = packet_head(node);
        if (is_disconnect_request(head)) {
            pd->i_stat |= PD_DISC_REQ;
            pd->pd_disc_head = head;
        }
        if ((head.h_kind & mask) != 0) return tr.ret(node);
    }
    return tr.ret(static_cast<p_qnode_t *>(nullptr));
}

// The answer to the frame `sent`, from the endpoint it was sent to, with one of the
// flags of `mask`.  Earlier answers from that endpoint to other frames (or of other
// kinds) can no longer be waited for and are dropped on the way.
p_qnode_t *_p_data_frame(p_port_t *pd, const p_frame_t *sent, int mask) {
    qor::Trace tr(M_LINK, "_p_data_frame");
    dl_link_t *next = nullptr;
    for (dl_link_t *at = pd->pd_queue.next; at != nullptr && at != &pd->pd_queue; at = next) {
        next = at->next;
        p_qnode_t *node = as_node(at);
        if (!is_response(node)) continue;
        p_frame_t f = get_frame(node->q_buf);
        if (!same_sin(f.f_src.a_sin, sent->f_dst.a_sin)) continue;
        if ((f.f_flag & mask) != 0 && f.f_idx == sent->f_idx && f.f_pkt == sent->f_pkt)
            return tr.ret(node);
        _p_data_free(node);
    }
    return tr.ret(static_cast<p_qnode_t *>(nullptr));
}

int _p_data_copy(p_qnode_t *node, void *dst, std::size_t *length) {
    qor::Trace tr(M_LINK, "_p_data_copy");
    std::size_t n = std::min(*length, static_cast<std::size_t>(node->q_len));
    *length = n;
    if (node->q_buf != nullptr) {
        if (n > 0) std::memcpy(dst, node->q_buf, n);
        return tr.ret(0);
    }
    auto *to = static_cast<uint8_t *>(dst);
    for (dl_link_t *at = node->q_frags.next; n > 0 && at != nullptr && at != &node->q_frags;
         at = at->next) {
        const p_frag_t *frag = as_frag(at);
        std::size_t piece = std::min(n, static_cast<std::size_t>(frag->fr_len));
        if (piece > 0) std::memcpy(to, frag->fr_buf + FRAME_SIZE, piece);
        to += piece;
        n -= piece;
    }
    return tr.ret(0);
}

void _p_data_free(p_qnode_t *node) {
    qor::Trace tr(M_LINK, "_p_data_free");
    while (dl_link_t *first = _dl_head(&node->q_frags)) {
        p_frag_t *frag = as_frag(first);
        _dl_remove(frag);
        qor_free(frag->fr_buf);
        qor_free(frag);
    }
    if (node->q_buf != nullptr) qor_free(node->q_buf);
    _dl_remove(node);
    qor_free(node);
    tr.ret();
}

namespace port {
void drain_queue(p_port_t *pd) {
    while (dl_link_t *first = _dl_head(&pd->pd_queue)) _p_data_free(as_node(first));
    if (pd->pd_in != nullptr) {
        if (pd->pd_in->in_buf != nullptr) qor_free(pd->pd_in->in_buf);
        qor_free(pd->pd_in);
        pd->pd_in = nullptr;
    }
}
}  // namespace port
