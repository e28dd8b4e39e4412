// Carrying a statement list to the server and back: checked and counted by the local
// parser, sent as one request, answered by one reply per statement.  Every count and
// length a reply states is checked against the bytes that arrived.
#include <cstdio>
#include <cstring>

#include "sql/sql.h"

namespace {

constexpr int kHead = 40;
constexpr int kResultHead = 60;  // statement result: count, carried, size, items ...
constexpr int kTableHead = 64;   // result table: as an open reply

int fail(const qor::Trace &tr) {
    QOR_PERROR(tr, "err1");
    QOR_NOTE(tr, qor::LV_A, "qor_errno=0x%x\n", static_cast<unsigned>(qor_errno));
    return tr.ret(-1);
}

// The whole reply whose header was peeked: a heap buffer of exactly h_len + 40 bytes,
// or null with qor_errno set (a reply that cannot be stored is taken off and dropped).
uint8_t *take_reply(p_port_t *port, const p_head_t *header, int *length) {
    if (header->h_len < 0) {
        qor_errno = rdb::E_CONFUSED;
        return nullptr;
    }
    const long total = static_cast<long>(header->h_len) + kHead;
    auto *reply = static_cast<uint8_t *>(qor_malloc(total));
    if (reply == nullptr) {
        rdb::drop_reply(port);
        qor_errno = rdb::E_NOMEM;
        return nullptr;
    }
    int got = static_cast<int>(total);
    if (p_response(port, reply, &got) != 0 || got != total) {
        if (got != total || qor_errno == port::E_BUFSIZE) qor_errno = rdb::E_CONFUSED;
        qor_free(reply);
        return nullptr;
    }
    *length = got;
    return reply;
}

void link_result(rdb_link_t *link, rdb_table_t *result) {
    _dl_insert(&result->link, &link->l_results);
}

// A statement result: items and records carried in the reply itself.
rdb_table_t *decode_result(const uint8_t *reply, int length) {
    const int count = port::get_i32(reply + 44);
    const int carried = port::get_i32(reply + 48);
    const int recsize = port::get_i32(reply + 52);
    const int m = port::get_i32(reply + 56);
    const long items_end = kResultHead + 180L * m;
    if (length < kResultHead || m < 0 || carried < 0 || count < 0 ||
        items_end + static_cast<long>(carried) * recsize != length) {
        qor_errno = rdb::E_CONFUSED;
        return nullptr;
    }
    rdb_table_t *result = rdb::new_table();
    if (result == nullptr) return nullptr;
    result->t_items = rdb::decode_items(reply + kResultHead, m, recsize);
    const size_t bytes = static_cast<size_t>(carried) * static_cast<size_t>(recsize);
    if (result->t_items != nullptr && bytes > 0) {
        result->t_data = static_cast<uint8_t *>(qor_malloc(static_cast<long>(bytes)));
        if (result->t_data == nullptr) qor_errno = rdb::E_NOMEM;
    }
    if (result->t_items == nullptr || (bytes > 0 && result->t_data == nullptr)) {
        rdb::free_table(result);
        return nullptr;
    }
    if (bytes > 0) std::memcpy(result->t_data, reply + items_end, bytes);
    result->t_count = count;
    result->t_max = carried;
    result->t_recsize = recsize;
    return result;
}

}  // namespace

rdb_table_t *sql_read_result(p_port_t *port, const p_head_t *header) {
    qor::Trace tr(M_SQL, "sql_read_result");
    int length = 0;
    rdb_table_t *result = nullptr;
    if (uint8_t *reply = take_reply(port, header, &length)) {
        qor_errno = port::get_head(reply).h_err;
        if (qor_errno == 0 && length > 44) result = decode_result(reply, length);
        qor_free(reply);
    }
    if (qor_errno != 0) std::printf(":%s\n", qor_errstr());
    return tr.ret(result);
}

rdb_table_t *sql_read_table(p_port_t *port, const p_head_t *header) {
    qor::Trace tr(M_SQL, "sql_read_table");
    int length = 0;
    uint8_t *reply = take_reply(port, header, &length);
    if (reply == nullptr) return tr.ret<rdb_table_t *>(nullptr);
    rdb_table_t *result = nullptr;
    qor_errno = port::get_head(reply).h_err;
    if (qor_errno == 0) {
        const int m = length >= kTableHead ? port::get_i32(reply + 60) : -1;
        if (m < 0 || kTableHead + 180L * m != length) {
            qor_errno = rdb::E_CONFUSED;
        } else if ((result = rdb::new_table()) != nullptr) {
            result->t_items = rdb::decode_items(reply + kTableHead, m, port::get_i32(reply + 56));
            if (result->t_items == nullptr) {
                rdb::free_table(result);
                result = nullptr;
            } else {
                result->td = port::get_le32(reply + 40);
                result->ud = port::get_le32(reply + 44);
                result->t_max = port::get_i32(reply + 48);
                result->t_count = port::get_i32(reply + 52);
                result->t_recsize = port::get_i32(reply + 56);
            }
        }
    }
    qor_free(reply);
    return tr.ret(result);
}

int sql_execute(rdb_link_t *link, const char *text) {
    qor::Trace tr(M_SQL, "sql_execute");
    if (!rdb::link_ok(link) || text == nullptr) {
        qor_errno = rdb::E_SERVER;
        return fail(tr);
    }
    const size_t len = std::strlen(text);
    if (len > static_cast<size_t>(INT32_MAX / 2 - kHead)) {
        qor_errno = rdb::E_INVAL;
        return fail(tr);
    }
    if (zt_pool_init(0) != 0) return fail(tr);
    const int capacity = 2 * static_cast<int>(len + 1);
    auto *text_buffer = static_cast<char *>(zt_pool_malloc(0, capacity + 1));
    if (text_buffer == nullptr) {
        if (qor_errno == 0) qor_errno = qor::E_NOMEM;
        return fail(tr);
    }
    lex_classes();
    lex_init(text, text_buffer, capacity);
    sqlfe::parse_out_of_memory = false;
    if (yyparse() != 0) {
        if (sqlfe::parse_out_of_memory) {
            qor_errno = qor::E_NOMEM;
            return fail(tr);
        }
        qor_errno = qor::code(M_SQL, 1);  // "parse error"
        return tr.ret(0);
    }
    int statements = 0;
    for (sql_node *n = nullptr; (n = sql_getnode(sql_parse_root, n, SSTATEMENT)) != nullptr;)
        ++statements;

    const int total = static_cast<int>(len) + 1 + kHead;
    auto *request = static_cast<uint8_t *>(qor_zalloc(total));
    if (request == nullptr) return fail(tr);
    rdb_head_init(request, RDB_SQL, total);
    std::memcpy(request + kHead, text, len + 1);
    const int sent = p_request(link->l_port, request, total);
    qor_free(request);
    if (sent != 0) return fail(tr);

    // A reply that cannot be kept here (no memory, a reply that lies about its lengths)
    // ends the list's results, but the replies after it are still taken off in their turn:
    // left on the port, they would be read as the replies to the link's next requests.
    int local_error = 0;
    for (int i = 0; i < statements; ++i) {
        uint8_t peek[kHead];
        if (p_peek(link->l_port, peek, kHead, 1) < kHead) return fail(tr);
        const p_head_t head = port::get_head(peek);
        if (local_error != 0) {
            rdb::drop_reply(link->l_port);
        } else if (head.h_cmd == RDB_OPEN) {
            if (rdb_table_t *result = sql_read_table(link->l_port, &head)) {
                result->t_link = link;
                link_result(link, result);
            } else if (head.h_err == 0) {
                local_error = qor_errno;
            }
        } else if (head.h_cmd == RDB_SQL) {
            rdb_table_t *result = sql_read_result(link->l_port, &head);
            if (head.h_err != 0) return tr.ret(0);  // the server ended the list here
            if (qor_errno != 0) local_error = qor_errno;
            if (result != nullptr) link_result(link, result);
        } else {
            rdb::drop_reply(link->l_port);  // not ours
        }
    }
    // Like an error the server reports, it is told by qor_errno.
    if (local_error != 0) qor_errno = local_error;
    return tr.ret(0);
}

int sql_select(p_port_t *, rdb_table_t *result) {
    qor::Trace tr(M_RDB, "sql_select");
    const int size = rdb_record_size(result);
    if (size < 0) return tr.ret(qor_errno);
    const int num = result->t_count;
    QOR_NOTE(tr, qor::LV_A, "size=%d,num=%d\n", size, num);
    if (num <= 0) {
        result->t_max = 0;
        return tr.ret(0);
    }
    const size_t bytes = static_cast<size_t>(size) * static_cast<size_t>(num);
    auto *records = static_cast<uint8_t *>(qor_zalloc(static_cast<long>(bytes)));
    if (records == nullptr) return tr.ret(qor_errno);
    // The server delivers a result table of num records to the first find; the records
    // it could not deliver stay zero.
    for (int n; (n = rdb_find(result, num, records, 0)) > 0;) QOR_NOTE(tr, qor::LV_A, "n=%d\n", n);
    if (result->t_data != nullptr) qor_free(result->t_data);
    result->t_max = num;
    result->t_data = records;
    return tr.ret(0);
}

void sql_close(rdb_table_t *result) {
    qor::Trace tr(M_SQL, "sql_close");
    if (!rdb::table_ok(result)) {
        tr.ret();
        return;
    }
    if (result->t_data != nullptr) {
        qor_free(result->t_data);
        result->t_data = nullptr;
    }
    if (result->t_link != nullptr && rdb_close(result) == 0) {
        tr.ret();
        return;
    }
    _dl_remove(&result->link);
    rdb::free_table(result);
    tr.ret();
}

rdb_table_t *sql_update(rdb_link_t *link, const char *text) {
    qor::Trace tr(M_SQL, "sql_update");
    if (sql_execute(link, text) != 0) return tr.ret<rdb_table_t *>(nullptr);
    auto *first = reinterpret_cast<rdb_table_t *>(_dl_head(&link->l_results));
    if (first == nullptr) fail(tr);
    return tr.ret(first);
}

rdb_table_t *sql_query(rdb_link_t *link, const char *text) {
    qor::Trace tr(M_SQL, "sql_query");
    if (sql_execute(link, text) != 0) return tr.ret<rdb_table_t *>(nullptr);
    auto *first = reinterpret_cast<rdb_table_t *>(_dl_head(&link->l_results));
    if (first == nullptr || (first->t_link != nullptr && sql_select(link->l_port, first) != 0)) {
        fail(tr);
        return tr.ret<rdb_table_t *>(nullptr);
    }
    return tr.ret(first);
}

void sql_print_record(int index, const uint8_t *record, int m, const rdb_item_t *items) {
    const rdb_rec_head_t h = rdb::get_rec_head(record);
    std::printf("%d.[%d,%d,%c%c%c(0x%xL)]", index, h.rel, h.abs, (h.stat & 1) ? 'I' : '-',
                (h.stat & 2) ? 'R' : '-', (h.stat & 4) ? 'U' : '-', h.stat);
    for (int i = 0; i < m; ++i) {
        const rdb_item_t &it = items[i];
        const uint8_t *v = record + it.off;
        switch (it.type) {
            case HEX:
                std::printf(" 0x%x", port::get_le32(v));
                break;
            case INT:
                std::printf(" %d", port::get_i32(v));
                break;
            case UINT:
                std::printf(" %u", port::get_le32(v));
                break;
            case FLOAT:
                std::printf(" %f", static_cast<double>(rdb::get_float(v)));
                break;
            case STRING: {
                const auto *text = reinterpret_cast<const char *>(v);
                const size_t n = strnlen(text, static_cast<size_t>(it.len));
                std::printf(" [%.*s]", static_cast<int>(n), text);
                // The byte after the terminator, while it lies inside the field.
                if (n < static_cast<size_t>(it.len)) {
                    std::printf("-%x", n + 1 < static_cast<size_t>(it.len) ? v[n + 1] : 0);
                }
                break;
            }
            case LONG:
            case ULONG:
                std::printf(" %lld", static_cast<long long>(rdb::get_le64(v)));
                break;
            default:
                break;
        }
    }
    std::printf("\n");
}

void sql_print_result(const rdb_table_t *result) {
    const rdb_items_t *items = result->t_items;
    const int m = items != nullptr ? items->n : 0;
    for (int i = 0; i < m; ++i) {
        const rdb_item_t &it = items->item[i];
        std::printf("[%.*s(%.*s,%d)]", static_cast<int>(strnlen(it.name, sizeof it.name)), it.name,
                    static_cast<int>(strnlen(it.attr, sizeof it.attr)), it.attr, it.len);
    }
    std::printf("\n");
    for (int i = 0; i < result->t_max && result->t_data != nullptr; ++i) {
        sql_print_record(
            i, result->t_data + static_cast<size_t>(i) * static_cast<size_t>(result->t_recsize), m,
            items->item);
    }
}
