#include "tools/zt_tool.h"

#include <arpa/inet.h>
#include <cstring>

namespace zttool {

int fail(const qor::Trace &tr, rdb_link_t *link, bool print, bool perror) {
    if (perror) QOR_PERROR(tr, "err1");
    QOR_NOTE(tr, qor::LV_A, "qor_errno=0x%x\n", static_cast<unsigned>(qor_errno));
    if (print) std::printf("%s\n", qor_errstr());
    if (link != nullptr) {
        const int code = qor_errno;
        rdb_unlink(link);
        qor_errno = code;
    }
    return tr.ret(-1);
}

void flag_letters(uint32_t bits, char (&out)[7]) {
    static constexpr struct {
        uint32_t bit;
        char letter;
    } kLetters[] = {{0x1, 'I'}, {0x2, 'U'}, {0x4, 'D'}, {0x8, 'B'}, {0x100, 'E'}, {0x200, 'S'}};
    for (int i = 0; i < 6; ++i) out[i] = (bits & kLetters[i].bit) ? kLetters[i].letter : '-';
    out[6] = '\0';
}

void print_stat_names(uint32_t stat) {
    static constexpr struct {
        uint32_t bit;
        const char *name;
    } kNames[] = {{0x1, " INSERT"},      {0x2, " UPDATE"},  {0x4, " USED"},  {0x8, " BUSY"},
                  {0x100, " EXCLUSIVE"}, {0x200, " SHARE"}, {0x1000, " TMP"}};
    for (const auto &n : kNames) {
        if (stat & n.bit) std::fputs(n.name, stdout);
    }
}

const char *ctime_text(int64_t seconds) {
    static char text[64];
    qor::time_text(static_cast<long>(seconds), text, sizeof text - 1);
    std::strcat(text, "\n");
    return text;
}

bool read_mem(rdb_link_t *link, uint32_t address, int length, uint8_t *dest) {
    const int n = rdb_dump_mem(link, address, length, dest);
    if (n == length) return true;
    if (n >= 0) qor_errno = rdb::E_CONFUSED;  // part of an object: the walk is lost
    return false;
}

int run_control(int argc, char **argv, int (*request)(rdb_link_t *)) {
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 2) {
        std::printf("usage:sql db_man\n");
        qor_exit(1);
        return tr.ret(1);
    }
    rdb_link_t *link = rdb_link("CLIENT", argv[1]);
    if (link == nullptr) return fail(tr, nullptr, true, false);
    if (request(link) != 0) return fail(tr, link, true, false);
    rdb_unlink(link);
    return tr.ret(0);
}

void seven_items(rdb_item_t (&items)[kSevenItems]) {
    static constexpr struct {
        const char *name;
        int32_t type;
        int32_t len;
    } kLayout[kSevenItems] = {{"NAME", STRING, 10}, {"HEX", HEX, 4},     {"INT", INT, 4},
                              {"UINT", UINT, 4},    {"FLOAT", FLOAT, 4}, {"LONG", LONG, 8},
                              {"ULONG", ULONG, 8}};
    std::memset(items, 0, sizeof items);
    for (int i = 0; i < kSevenItems; ++i) {
        std::strcpy(items[i].name, kLayout[i].name);
        items[i].type = kLayout[i].type;
        items[i].len = kLayout[i].len;
    }
}

int fill_seven(rdb_table_t *t, uint8_t *record, int j) {
    char name[10] = {};
    std::snprintf(name, sizeof name, "%d", j);
    const uint32_t u = static_cast<uint32_t>(j);
    const float f = static_cast<float>(j);
    const int64_t l = j;
    if (rdb_set(t, record, "NAME", name) != 0 || rdb_set(t, record, "HEX", &u) != 0 ||
        rdb_set(t, record, "INT", &j) != 0 || rdb_set(t, record, "UINT", &u) != 0 ||
        rdb_set(t, record, "FLOAT", &f) != 0 || rdb_set(t, record, "LONG", &l) != 0 ||
        rdb_set(t, record, "ULONG", &l) != 0) {
        return -1;
    }
    return 0;
}

namespace {
void print_address(const char *label, const uint8_t *pd, int offset) {
    in_addr addr;
    std::memcpy(&addr.s_addr, pd + offset + 4, 4);  // network order as sent
    uint16_t port_be;
    std::memcpy(&port_be, pd + offset + 2, 2);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    std::printf("%s port(%s/%d)\n", label, text, ntohs(port_be));
}
}  // namespace

void print_port_addresses(const uint8_t *port_descriptor) {
    print_address("remote", port_descriptor, 124);
    print_address("local", port_descriptor, 48);
}

}  // namespace zttool
