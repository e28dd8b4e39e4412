// Arbitrary request packets through ztServer's request dispatcher, on one link without a
// socket and a fresh database file per input.  The input is a series of packets,
// each a 16-bit little-endian length and that many bytes, sent on one of two links (the
// length's top bit chooses), so that transactions, busy records and parked requests
// between links are reached too; a packet shorter than its
// header is padded, and its h_len is made to agree with its size, as the transport
// guarantees for every packet it delivers.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "server/state/server.h"

namespace {

constexpr std::size_t kMaxPackets = 64;
// One file for every connection of an input, made afresh for each input.
const std::string &fuzz_db() {
    static const std::string path = "/tmp/ztfuzz-" + std::to_string(getpid()) + ".db";
    return path;
}
void remove_db() {
    for (const char *suffix : {"", "-wal", "-shm"}) unlink((fuzz_db() + suffix).c_str());
}

ztserver::Bytes packet_of(const uint8_t *data, std::size_t size) {
    ztserver::Bytes b(std::max(size, port::HEAD_SIZE), 0);
    std::memcpy(b.data(), data, size);
    p_head_t h = port::get_head(b.data());
    h.h_tag = P_HEAD_TAG;
    h.h_len = static_cast<int32_t>(b.size() - port::HEAD_SIZE);
    port::put_head(b.data(), h);
    // A restart reopens the database it names: here always the current one.
    if (h.h_cmd == RDB_RESTART) std::fill(b.begin() + port::HEAD_SIZE, b.end(), 0);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace ztserver;
    static bool once = [] {
        _qor_init_mem();
        return true;
    }();
    (void)once;
    g_server.path = fuzz_db();
    g_server.stopped = false;
    g_server.shutting_down = false;
    remove_db();
    std::map<std::string, TableDef> catalog;
    if (open_sqlite_store(fuzz_db(), &g_server.store, &g_server.admin, &catalog) != 0) return 0;
    catalog_set(std::move(catalog));
    g_server.table_head = addr_new(ObjKind::table_head, 8);
    g_server.port_head = addr_new(ObjKind::port_head, 8);
    for (int i = 0; i < 2; ++i) {
        g_server.links.push_back(std::make_unique<Link>());
        Link &l = *g_server.links.back();
        l.port_addr = addr_new(ObjKind::port, 372);
        l.entry_addr = addr_new(ObjKind::entry, 120);
        l.linked = true;  // past the link request, where the requests worth exploring are
    }

    std::size_t at = 0;
    for (std::size_t n = 0; n < kMaxPackets && at + 2 <= size; ++n) {
        const std::size_t word = data[at] | data[at + 1] << 8;
        const std::size_t len = std::min<std::size_t>(word & 0x7fff, size - at - 2);
        Link &l = *g_server.links[word >> 15];
        l.inbox.push_back(packet_of(data + at + 2, len));
        at += 2 + len;
        // As the event loop does: every link serves its inbox until it parks; a cancel
        // reaches a parked event wait.
        for (auto &each : g_server.links) {
            while (!each->inbox.empty()) {
                const bool cancel =
                    port::get_head(each->inbox.front().data()).h_cmd == RDB_EVENT_CANCEL;
                if (each->parked.kind != Parked::none &&
                    !(each->parked.kind == Parked::event && cancel))
                    break;
                Bytes req = std::move(each->inbox.front());
                each->inbox.pop_front();
                dispatch(*each, req);
            }
            each->sent.clear();
        }
    }

    for (auto &l : g_server.links) {
        release_link_objects(*l);
        addr_free(l->port_addr);
        addr_free(l->entry_addr);
    }
    g_server.links.clear();
    g_server.tables.clear();
    g_server.users.clear();
    addr_free(g_server.table_head);
    addr_free(g_server.port_head);
    g_server.admin.reset();
    g_server.store.reset();
    g_server.catalog.clear();
    g_server.wake_pending = false;
    remove_db();
    return 0;
}
