// What every store shares: the rules of a table's layout and names, and the conversion
// between a record's bytes and the typed values a store keeps per item.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "server/store/storage.h"

namespace ztserver {

// err is placed in errno for the call to qor_unix_errno, and the caller's errno is put back
// afterwards, so converting a code leaves errno as it was.
int os_code(int err) {
    const int saved = errno;
    errno = err;
    const int code = qor_unix_errno();
    errno = saved;
    return code;
}

namespace {
// Rollbacks since the process started. The count only grows, and it is atomic so it can be bumped
// and read without a lock.
std::atomic<int64_t> g_rollbacks{0};
// Both pointers stay null until set_wait_hook is called, and until then StoreWait lets nothing go.
WaitHook g_wait_hook;
}  // namespace

void note_rollback() {
    ++g_rollbacks;
}

int64_t rollback_count() {
    return g_rollbacks;
}

namespace {
// Null until set_store_log is called; store_failure drops every message while it is null.
void (*g_store_log)(const std::string &line) = nullptr;
}  // namespace

void set_store_log(void (*log)(const std::string &line)) {
    g_store_log = log;
}

// Trailing newlines and spaces are trimmed first, so engine "x" with message "gone \n" logs
// "storage failure: x: gone".
void store_failure(const char *engine, const std::string &message) {
    if (g_store_log == nullptr) return;
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    g_store_log(std::string("storage failure: ") + engine + ": " + text);
}

void set_wait_hook(WaitHook hook) {
    g_wait_hook = hook;
}

// let_go_ is true only when a hook is set and let_go reports that this thread held the lock. Only
// then does the destructor take the lock back.
StoreWait::StoreWait() : let_go_(g_wait_hook.let_go != nullptr && g_wait_hook.let_go()) {}

StoreWait::~StoreWait() {
    if (let_go_) g_wait_hook.take_back();
}

// Names of 1 to 127 characters qualify: "t_1" passes, while "t-1" or a 128-character name fails.
bool valid_name(const std::string &name) {
    if (name.empty() || name.size() >= 128) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The NUL needs a byte of its own, so a field of size 8 takes at most 7 characters. An embedded
// NUL is refused because it would cut the text short when read back.
bool copy_text(const std::string &text, char *field, std::size_t size) {
    if (text.size() >= size || text.find('\0') != std::string::npos) return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// Items start after the 12-byte record header and follow one another with no gaps. Each item's off
// must equal the running sum of the sizes before it.
bool layout_holds(const TableDef &def) {
    if (def.items.empty() || def.items.size() > kMaxItems) return false;
    int64_t off = 12;
    for (const rdb_item_t &item : def.items) {
        const std::size_t name_len = strnlen(item.name, sizeof item.name);
        if (name_len == 0 || name_len == sizeof item.name) return false;
        if (strnlen(item.attr, sizeof item.attr) == sizeof item.attr) return false;
        if (item.type < HEX || item.type > ULONG) return false;
        if (item.type == STRING) {
            if (item.len <= 0 || item.len > kMaxString) return false;
        } else if (item.len != (item.type == LONG || item.type == ULONG ? 8 : 4)) {
            return false;
        }
        if (item.size != rdb::item_size(item.len) || item.off != off) return false;
        off += item.size;
    }
    // recsize must end exactly where the last item ends.
    return off == def.recsize && off <= kMaxRecord;
}

void decode_row(const TableDef &def, Fields &st, int first_col, Row *row) {
    // Zero-filled first, so the header and any bytes a short text leaves unused read as zero.
    row->record.assign(static_cast<std::size_t>(def.recsize), 0);
    decode_record(def, st, first_col, row->record.data());
}

void decode_record(const TableDef &def, Fields &st, int first_col, uint8_t *rec) {
    for (std::size_t i = 0; i < def.items.size(); ++i) {
        const rdb_item_t &item = def.items[i];
        const int col = first_col + static_cast<int>(i);
        uint8_t *at = rec + item.off;
        switch (item.type) {
            case HEX:
            case INT:
            case UINT:
                port::put_le32(at, static_cast<uint32_t>(st.i64(col)));
                break;
            case FLOAT: {
                // One zero: a computed negative zero reads as zero on every store.
                const auto f = static_cast<float>(st.dbl(col));
                port::put_float(at, f == 0 ? 0.0f : f);
                break;
            }
            case LONG:
            case ULONG:
                port::put_le64(at, static_cast<uint64_t>(st.i64(col)));
                break;
            // At most item.len bytes are copied, and longer text is cut. A text of exactly len
            // bytes keeps no NUL; item_value bounds its strnlen by len.
            case STRING: {
                const std::string_view text = st.text_view(col);
                std::memcpy(at, text.data(),
                            std::min(text.size(), static_cast<std::size_t>(item.len)));
                break;
            }
            // Unknown types write nothing and keep their zero bytes.
            default:
                break;
        }
    }
}

// INT is sign-extended, while HEX and UINT are zero-extended, so bytes FF FF FF FF give -1 or
// 4294967295. ULONG values above the signed range come back as negative int64.
SqlValue item_value(const rdb_item_t &item, const uint8_t *rec) {
    const uint8_t *at = rec + item.off;
    switch (item.type) {
        case INT:
            return static_cast<int64_t>(port::get_i32(at));
        case HEX:
        case UINT:
            return static_cast<int64_t>(port::get_le32(at));
        case FLOAT:
            return static_cast<double>(port::get_float(at));
        case LONG:
        case ULONG:
            return static_cast<int64_t>(port::get_le64(at));
        default: {
            const auto *text = reinterpret_cast<const char *>(at);
            return std::string(text, strnlen(text, static_cast<std::size_t>(item.len)));
        }
    }
}

// read returns the first record at or after slot, so an empty slot 5 with a record at 7 gives
// found false, and row is left untouched.
int Session::read_slot(const TableDef &def, int64_t slot, Row *row, bool *found) {
    std::vector<Row> rows;
    if (int code = read(def, slot, 1, &rows); code != 0) return code;
    *found = !rows.empty() && rows.front().slot == slot;
    if (*found) *row = std::move(rows.front());
    return 0;
}

}  // namespace ztserver
