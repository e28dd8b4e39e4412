// Link supervision of datagram ports.  A datagram link cannot break visibly, so every
// linked datagram port sends a keep-alive frame when it has sent nothing for longer
// than its own interval (r_maxtime of pd_local), and a port that has heard nothing
// from its peer for more than four of the peer's intervals is declared down.
//
// One periodic timer of the runtime drives the check.  It runs from the timer signal
// at any point of the program, so it only marks links down and sends keep-alives;
// reading pending input (which files frames in the queues) waits for the top of the
// next datagram wait, where no transport call is walking a queue.  A port whose peer
// has something waiting on the socket is therefore not judged from the signal: its
// check is left to that point too, or a program idle outside transport calls would
// lose every live link whose keep-alives it had not yet read.
#include <poll.h>

#include <algorithm>
#include <climits>

#include "transport/p_intern.h"

namespace port {
namespace {

constexpr int MIN_INTERVAL = 72111;  // shorter intervals are raised to this
constexpr int64_t DOWN_FACTOR = 4;   // silent remote intervals before a link is down

itimer_t *g_timer = nullptr;
int g_interval = 0;
volatile sig_atomic_t g_deferred = 0;

int raised(int ms) {
    return ms <= MIN_INTERVAL - 1 ? MIN_INTERVAL : ms;
}

void timer_entry(int context) {
    __p_alive_entry(context);
}

bool supervised(const p_port_t *pd) {
    return pd->i_id == P_PORT_TAG && is_dgram(pd) && has(pd, PD_LINKED);
}

void arm(const qor::Trace &tr, int interval) {
    g_timer = qor_setitimer(timer_entry, 0, interval, 1);
    g_interval = g_timer != nullptr ? interval : 0;
    QOR_NOTE(tr, qor::LV_A, "SET itimer - interval_time==%d, interval_id==%#lx\n", interval,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(g_timer)));
}

void disarm(const qor::Trace &tr) {
    QOR_NOTE(tr, qor::LV_A, "DEL itimer - interval_time==%d, interval_id==%#lx\n", g_interval,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(g_timer)));
    qor_delitimer(g_timer);
    g_timer = nullptr;
    g_interval = 0;
}

void send_keep_alive(p_port_t *pd) {
    p_frame_t frame{};
    frame.f_tag = P_FRAME_TAG;
    frame.f_pkt = next_frame_pkt();
    frame.f_flag = FRM_KEEP_ALIVE;
    frame.f_dst = pd->pd_remote.r_addr;
    frame.f_src = pd->pd_local.r_addr;
    // A lost keep-alive is made good by the next check.
    __p_send_datagram(pd, &frame);
}

int64_t silent_ms(int32_t now, int32_t since) {
    return (int64_t{now} - since) * 1000;
}

// Something is waiting to be read on the port's socket (a poll, safe in a signal
// handler; a shared socket may hold it for another port, which only delays the verdict).
bool input_waiting(const p_port_t *pd) {
    if (pd->i_rfd < 0) return false;
    pollfd sock{pd->i_rfd, POLLIN, 0};
    return poll(&sock, 1, 0) > 0 && (sock.revents & POLLIN) != 0;
}

}  // namespace

int alive_interval() {
    return g_timer != nullptr ? g_interval : 0;
}

bool alive_deferred() {
    return g_deferred != 0;
}

void run_deferred_check() {
    if (g_deferred != 0) __p_alive_entry(1);
}

}  // namespace port

using namespace port;

int _p_set_itimer(p_port_t *pd) {
    qor::Trace tr(M_LINK, "_p_set_itimer");
    if (!is_dgram(pd)) return tr.ret(0);
    const int local = pd->pd_local.r_maxtime;
    const int remote = pd->pd_remote.r_maxtime;
    if (g_timer != nullptr && (g_interval > local || g_interval > remote)) disarm(tr);
    if (g_timer == nullptr) arm(tr, raised(std::min(local, remote)));
    return tr.ret(0);
}

int _p_reset_itimer() {
    qor::Trace tr(M_LINK, "_p_reset_itimer");
    if (g_timer == nullptr) return tr.ret(0);
    bool any = false;
    int smallest = INT_MAX;
    for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list; at = at->next) {
        const p_port_t *pd = as_port(at);
        // Only linked datagram ports are watched, so only they choose the interval.
        if (!supervised(pd)) continue;
        if (pd->pd_local.r_maxtime == g_interval || pd->pd_remote.r_maxtime == g_interval)
            return tr.ret(0);
        any = true;
        smallest = std::min({smallest, pd->pd_local.r_maxtime, pd->pd_remote.r_maxtime});
    }
    disarm(tr);
    if (any) arm(tr, raised(smallest));
    return tr.ret(0);
}

int __p_alive_entry(int context) {
    qor::Trace tr(M_LINK, "__p_alive_entry");
    const int32_t now = now_s();
    QOR_NOTE(tr, qor::LV_A, "_link_lock==%d, time=%d, context==%d __p_alive_entry()\n",
             static_cast<int>(_link_lock), now, context);
    if (context == 0 && _link_lock == 1) {
        // A transport call is changing queues and descriptors right now.
        g_deferred = 1;
        return tr.ret(0);
    }
    g_deferred = 0;
    for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list; at = at->next) {
        p_port_t *pd = as_port(at);
        if (!supervised(pd) || pd->i_busy != 0) continue;
        const int64_t remote = pd->pd_remote.r_maxtime;
        const int64_t local = pd->pd_local.r_maxtime;
        // What the peer sent may still be waiting on the socket: read at the safe point,
        // or leave the verdict to it.
        bool unread = false;
        if (remote > 0 && silent_ms(now, pd->pd_local.r_trecv) > remote) {
            if (context != 0) {
                p_port_t *out = nullptr;
                __p_event_udp(pd, &out, 0);
            } else if (input_waiting(pd)) {
                unread = true;
                g_deferred = 1;
            }
        }
        const int32_t since_recv = now - pd->pd_local.r_trecv;
        if (!unread && remote > 0 && silent_ms(now, pd->pd_local.r_trecv) > DOWN_FACTOR * remote) {
            QOR_NOTE(tr, qor::LV_A, "perriod since last RECEIVING activity is %d sec.\n",
                     since_recv);
            QOR_NOTE(tr, qor::LV_A, "REMOTE MAX TIME is %d sec \n",
                     static_cast<int>(remote / 1000));
            QOR_NOTE(tr, qor::LV_A, "the perriod > 4 * max time. regarded as link down\n");
            pd->i_stat &= ~PD_LINKED;
            pd->i_stat |= PD_DOWN;
        } else if (local > 0 && silent_ms(now, pd->pd_local.r_tsend) > local) {
            QOR_NOTE(tr, qor::LV_A, "perriod since last SENDING activity is %d sec.\n",
                     now - pd->pd_local.r_tsend);
            QOR_NOTE(tr, qor::LV_A, "LOCAL MAX TIME is %d sec \n", static_cast<int>(local / 1000));
            QOR_NOTE(tr, qor::LV_A, "SEND ALIVE FRAME \n");
            send_keep_alive(pd);
        }
    }
    return tr.ret(0);
}
