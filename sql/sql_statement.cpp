// Carrying a statement list to the server and back: checked and counted by the local
// parser, sent as one request, answered by one reply per statement.  Every count and
// length a reply states is checked against the bytes that arrived.
#include <cstdio>
#include <cstring>

#include "dbclient/rdb_wire.h"
#include "sql/sql.h"

namespace {

int failed_index = -1;

int fail(const qor::Trace &tr) {
    QOR_PERROR(tr, "err1");
    QOR_NOTE(tr, qor::LV_A, "qor_errno=0x%x\n", static_cast<unsigned>(qor_errno));
    return tr.ret(-1);
}

void link_result(rdb_link_t *link, rdb_table_t *result) {
    _dl_insert(&result->link, &link->l_results);
}

// A statement result: items and records carried in the reply itself; null when the
// reply carries none, or with qor_errno set when it cannot be kept.
rdb_table_t *decode_result(const uint8_t *reply, int length) {
    rdb::StatementReply statement{};
    if (!rdb::decode(reply, static_cast<size_t>(length), &statement) || !statement.has_result) {
        return nullptr;
    }
    rdb_table_t *result = rdb::new_table();
    if (result == nullptr) return nullptr;
    result->t_items = rdb::decode_items(statement.items, statement.n, statement.recsize);
    const size_t bytes =
        static_cast<size_t>(statement.carried) * static_cast<size_t>(statement.recsize);
    if (result->t_items != nullptr && bytes > 0) {
        result->t_data = static_cast<uint8_t *>(qor_malloc(static_cast<long>(bytes)));
        if (result->t_data == nullptr) qor_errno = rdb::E_NOMEM;
    }
    if (result->t_items == nullptr || (bytes > 0 && result->t_data == nullptr)) {
        rdb::free_table(result);
        return nullptr;
    }
    if (bytes > 0) std::memcpy(result->t_data, statement.records, bytes);
    result->t_count = statement.count;
    result->t_max = statement.carried;
    result->t_recsize = statement.recsize;
    return result;
}

}  // namespace

// The reply whose header the caller peeked is read again through the calls' own
// pattern B, which takes it off the port whatever becomes of it.
rdb_table_t *sql_read_result(p_port_t *port, const p_head_t *) {
    qor::Trace tr(M_SQL, "sql_read_result");
    int length = 0;
    rdb_table_t *result = nullptr;
    if (uint8_t *reply = rdb::read_variable(port, rdb::HEAD, &length)) {
        result = decode_result(reply, length);
        qor_free(reply);
    }
    if (qor_errno != 0) std::printf(":%s\n", qor_errstr());
    return tr.ret(result);
}

rdb_table_t *sql_read_table(p_port_t *port, const p_head_t *) {
    qor::Trace tr(M_SQL, "sql_read_table");
    int length = 0;
    uint8_t *reply = rdb::read_variable(port, rdb::HEAD, &length);
    if (reply == nullptr) return tr.ret<rdb_table_t *>(nullptr);
    rdb_table_t *result = rdb::new_table();
    if (result != nullptr && rdb::describe(result, reply, length) != 0) {
        rdb::free_table(result);
        result = nullptr;
    }
    qor_free(reply);
    return tr.ret(result);
}

int sql_execute(rdb_link_t *link, const char *text) {
    qor::Trace tr(M_SQL, "sql_execute");
    failed_index = -1;
    if (!rdb::link_ok(link) || text == nullptr) {
        qor_errno = rdb::E_SERVER;
        return fail(tr);
    }
    const size_t len = std::strlen(text);
    if (len > static_cast<size_t>(INT32_MAX / 2 - rdb::HEAD)) {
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
        qor_errno = sql::E_PARSE;
        return tr.ret(0);
    }
    int statements = 0;
    for (sql_node *n = nullptr; (n = sql_getnode(sql_parse_root, n, SSTATEMENT)) != nullptr;)
        ++statements;

    const int total = static_cast<int>(rdb::sql_request_size(len));
    auto *request = static_cast<uint8_t *>(qor_zalloc(total));
    if (request == nullptr) return fail(tr);
    rdb_head_init(request, RDB_SQL, total);
    rdb::encode(request, rdb::SqlRequest{text, len});
    const int sent = p_request(link->l_port, request, total);
    qor_free(request);
    if (sent != 0) return fail(tr);

    // A reply that cannot be kept here (no memory, a reply that lies about its lengths)
    // ends the list's results, but the replies after it are still taken off in their turn:
    // left on the port, they would be read as the replies to the link's next requests.
    int local_error = 0;
    for (int i = 0; i < statements; ++i) {
        uint8_t peek[rdb::HEAD];
        if (p_peek(link->l_port, peek, rdb::HEAD, 1) < rdb::HEAD) return fail(tr);
        const p_head_t head = port::get_head(peek);
        if (local_error != 0) {
            rdb::drop_reply(link->l_port);
        } else if (head.h_cmd == RDB_OPEN) {
            if (rdb_table_t *result = sql_read_table(link->l_port, &head)) {
                result->t_link = link;
                link_result(link, result);
            } else if (head.h_err == 0) {
                local_error = qor_errno;
                failed_index = i;
            } else if (failed_index < 0) {
                failed_index = i;
            }
        } else if (head.h_cmd == RDB_SQL) {
            rdb_table_t *result = sql_read_result(link->l_port, &head);
            if (head.h_err != 0) {  // the server ended the list here
                failed_index = i;
                return tr.ret(0);
            }
            if (qor_errno != 0) {
                local_error = qor_errno;
                failed_index = i;
            }
            if (result != nullptr) link_result(link, result);
        } else {
            // Not ours: taken off so that the next reply is read in its turn.
            rdb::drop_reply(link->l_port);
        }
    }
    // Like an error the server reports, it is told by qor_errno.
    if (local_error != 0) qor_errno = local_error;
    return tr.ret(0);
}

int sql::failed_statement() {
    return failed_index;
}

int sql::unrun_text(const char *text) {
    const std::vector<sql_span> &spans = statement_spans();
    if (text == nullptr || spans.empty()) return -1;
    const size_t len = std::strlen(text);
    size_t at = static_cast<size_t>(spans.back().end);
    while (at < len &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at < len ? static_cast<int>(at) : -1;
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
    // The server delivers a result table of num records to the first find.  Each call
    // goes on after what the last one delivered, so no record is written twice and the
    // buffer is never overrun; t_max counts what arrived.
    int delivered = 0;
    for (int n; delivered < num &&
                (n = rdb_find(result, num - delivered,
                              records + static_cast<size_t>(delivered) * static_cast<size_t>(size),
                              0)) > 0;) {
        QOR_NOTE(tr, qor::LV_A, "n=%d\n", n);
        delivered += n;
    }
    if (result->t_data != nullptr) qor_free(result->t_data);
    result->t_max = delivered;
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
                std::printf(" %f", static_cast<double>(port::get_float(v)));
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
                std::printf(" %lld", static_cast<long long>(port::get_le64(v)));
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
