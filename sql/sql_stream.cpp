// The tree stream: a parse tree written to a file descriptor as 24-byte little-endian
// node records in pre-order, each leaf's record followed by its payload, and read back.
//
// A stream may come from anywhere (a file, a pipe, another process), so the reader trusts
// none of it: every record and payload must arrive whole, a string's length must be matched
// by the bytes that follow, and nothing is allocated for a payload before its bytes have
// been read.
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "sql/sql.h"

namespace sqlfe {
namespace {

constexpr int kRecordSize = 24;
// A string's length counts its terminator and must fit the node's 32-bit length word.
constexpr uint32_t kMaxTextLength = 0x7ffffffe;

void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const unsigned char *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool is_string(int vtype) {
    return vtype == VSTRING || vtype == VSTRING_ALLOC;
}
bool is_item(int vtype) {
    return vtype == VITEM || vtype == VITEM_ALLOC;
}

// The error word of a failed system call; never 0, so that a failure never reads as success.
int system_error() {
    int code = (errno == EINTR && qor_isterm()) ? qor::E_SIGTERM : qor_unix_errno();
    qor_errno = code != 0 ? code : qor::E_INVAL;
    return qor_errno;
}

// Writes all n bytes: 0, or the error word.
int write_all(int fd, const void *data, size_t n) {
    auto *p = static_cast<const unsigned char *>(data);
    while (n > 0) {
        ssize_t done = ::write(fd, p, n);
        if (done < 0 && errno == EINTR && !qor_isterm()) continue;
        if (done <= 0) {
            if (done == 0) errno = EIO;
            return system_error();
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return 0;
}

// Reads exactly n bytes: true, or false at an error or when the stream ends first.
bool read_all(int fd, void *data, size_t n) {
    auto *p = static_cast<unsigned char *>(data);
    while (n > 0) {
        ssize_t done = ::read(fd, p, n);
        if (done < 0 && errno == EINTR && !qor_isterm()) continue;
        if (done < 0) {
            system_error();
            return false;
        }
        if (done == 0) {
            qor_errno = qor::E_INVAL;  // the stream is cut short
            return false;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// Reads a payload of n bytes in chunks, so that a length that lies about what follows
// never makes us hold more than the stream actually delivered.
bool read_payload(int fd, uint64_t n, std::string &out) {
    constexpr size_t kChunk = 4096;
    unsigned char chunk[kChunk];
    out.clear();
    while (n > 0) {
        size_t part = n < kChunk ? static_cast<size_t>(n) : kChunk;
        if (!read_all(fd, chunk, part)) return false;
        out.append(reinterpret_cast<const char *>(chunk), part);
        n -= part;
    }
    return true;
}

void encode_leaf(const sql_node *leaf, unsigned char *rec) {
    put32(rec + 8, static_cast<uint32_t>(leaf->vtype));
    const sql_value &v = leaf->value;
    switch (leaf->vtype) {
        case VSTRING:
        case VSTRING_ALLOC:
            put32(rec + 16, static_cast<uint32_t>(std::strlen(v.text ? v.text : "") + 1));
            break;
        case VITEM:
        case VITEM_ALLOC:
            break;  // the item follows as payload
        case VBIN:
        case VBOOL:
            put32(rec + 16, static_cast<uint32_t>(v.bin));
            break;
        case VFLOAT:
            put32(rec + 16, std::bit_cast<uint32_t>(v.flt));
            break;
        default:  // VLONG, VULONG, and whatever else as stored
            put64(rec + 16, static_cast<uint64_t>(v.lng));
            break;
    }
}

int write_leaf_payload(int fd, const sql_node *leaf) {
    if (is_item(leaf->vtype)) {
        unsigned char item[SQL_ITEM_SIZE] = {};
        if (leaf->value.item) std::memcpy(item, leaf->value.item, SQL_ITEM_SIZE);
        return write_all(fd, item, SQL_ITEM_SIZE);
    }
    if (is_string(leaf->vtype)) {
        const char *text = leaf->value.text ? leaf->value.text : "";
        std::string payload(text);
        payload.push_back('\0');  // the text's terminator
        payload.push_back('\0');  // and the byte 0 that closes every string payload
        return write_all(fd, payload.data(), payload.size());
    }
    return 0;
}

int write_node(int fd, const sql_node *node) {
    qor::Trace tr(M_SQL, "write_node");
    unsigned char rec[kRecordSize] = {};
    put32(rec, static_cast<uint32_t>(node->kind));
    bool leaf = node->kind == TLEAF;
    if (leaf) {
        if (is_string(node->vtype) && node->value.text &&
            std::strlen(node->value.text) >= kMaxTextLength) {
            qor_errno = qor::E_INVAL;
            return tr.ret(qor_errno);
        }
        encode_leaf(node, rec);
    } else {
        put32(rec + 8, node->left != nullptr ? 1 : 0);
        put32(rec + 12, node->right != nullptr ? 1 : 0);
    }
    if (int rc = write_all(fd, rec, kRecordSize)) return tr.ret(rc);
    if (leaf) return tr.ret(write_leaf_payload(fd, node));
    if (node->left != nullptr) {
        if (int rc = write_node(fd, node->left)) return tr.ret(rc);
    }
    if (node->right != nullptr) {
        if (int rc = write_node(fd, node->right)) return tr.ret(rc);
    }
    return tr.ret(0);
}

sql_node *new_node() {
    return static_cast<sql_node *>(zt_pool_zalloc(0, sizeof(sql_node)));
}

// A string payload: the text, its terminator, and one byte 0.
sql_node *read_string_leaf(int fd, uint32_t length) {
    if (length == 0 || length > kMaxTextLength) {
        qor_errno = qor::E_INVAL;
        return nullptr;
    }
    // A text that pool 0 could never hold is refused before anything is read for it.
    if (static_cast<long>(length) + 1 > zt_pool_mem_free(0)) {
        qor_errno = qor::E_NOMEM;
        return nullptr;
    }
    std::string payload;
    if (!read_payload(fd, uint64_t{length} + 1, payload)) return nullptr;
    if (payload[length - 1] != '\0' || payload[length] != '\0') {
        qor_errno = qor::E_INVAL;
        return nullptr;
    }
    auto *text = static_cast<char *>(zt_pool_malloc(0, static_cast<long>(length) + 1));
    if (text == nullptr) return nullptr;
    sql_node *n = new_node();
    if (n == nullptr) {
        zt_pool_free(text);
        return nullptr;
    }
    std::memcpy(text, payload.data(), payload.size());
    n->vtype = VSTRING_ALLOC;
    n->len = static_cast<int32_t>(length);
    n->value.text = text;
    return n;
}

sql_node *read_item_leaf(int fd) {
    unsigned char item[SQL_ITEM_SIZE];
    if (!read_all(fd, item, SQL_ITEM_SIZE)) return nullptr;
    auto *copy = static_cast<unsigned char *>(zt_pool_malloc(0, SQL_ITEM_SIZE));
    if (copy == nullptr) return nullptr;
    sql_node *n = new_node();
    if (n == nullptr) {
        zt_pool_free(copy);
        return nullptr;
    }
    std::memcpy(copy, item, SQL_ITEM_SIZE);
    n->vtype = VITEM_ALLOC;
    n->value.item = copy;
    return n;
}

sql_node *decode_leaf(int fd, const unsigned char *rec) {
    int vtype = static_cast<int32_t>(get32(rec + 8));
    sql_node *n = nullptr;
    if (is_string(vtype)) {
        n = read_string_leaf(fd, get32(rec + 16));
    } else if (is_item(vtype)) {
        n = read_item_leaf(fd);
    } else if ((n = new_node()) != nullptr) {
        n->vtype = vtype;
        switch (vtype) {
            case VBIN:
            case VBOOL:
                n->value.bin = static_cast<int32_t>(get32(rec + 16));
                break;
            case VFLOAT:
                n->value.flt = std::bit_cast<float>(get32(rec + 16));
                break;
            default:
                n->value.lng = static_cast<int64_t>(get64(rec + 16));
                break;
        }
    }
    if (n != nullptr) n->kind = TLEAF;
    return n;
}

// One node with its payload; an inner node's children are left null and reported
// through the flags.
sql_node *read_node(int fd, bool &has_left, bool &has_right) {
    qor::Trace tr(M_SQL, "read_node");
    unsigned char rec[kRecordSize];
    has_left = has_right = false;
    if (!read_all(fd, rec, kRecordSize)) return tr.ret(static_cast<sql_node *>(nullptr));
    int kind = static_cast<int32_t>(get32(rec));
    if (kind == TLEAF) return tr.ret(decode_leaf(fd, rec));
    sql_node *n = new_node();
    if (n == nullptr) return tr.ret(n);
    n->kind = kind;
    has_left = get32(rec + 8) != 0;
    has_right = get32(rec + 12) != 0;
    return tr.ret(n);
}

}  // namespace
}  // namespace sqlfe

using namespace sqlfe;

int sql_write_tree(int fd, sql_node *tree) {
    qor::Trace tr(M_SQL, "sql_write_tree");
    if (tree == nullptr) {
        qor_errno = qor::E_INVAL;
        return tr.ret(qor_errno);
    }
    // A failure anywhere in the tree reaches the caller: a stream missing a subtree is
    // worse than no stream.
    return tr.ret(write_node(fd, tree));
}

sql_node *sql_read_tree(int fd) {
    qor::Trace tr(M_SQL, "sql_read_tree");
    bool has_left;
    bool has_right;
    sql_node *root = read_node(fd, has_left, has_right);
    if (root == nullptr) return tr.ret(root);
    // Pre-order without recursion, so that a stream's nesting cannot exhaust the process
    // stack: the places still to fill, the left child of the latest node on top.
    std::vector<sql_node **> pending;
    if (has_right) pending.push_back(&root->right);
    if (has_left) pending.push_back(&root->left);
    while (!pending.empty()) {
        sql_node **place = pending.back();
        pending.pop_back();
        sql_node *n = read_node(fd, has_left, has_right);
        if (n == nullptr) {
            QOR_NOTE(tr, qor::LV_A, "tree stream cut short or corrupt\n");
            sql_free(root);
            return tr.ret(static_cast<sql_node *>(nullptr));
        }
        *place = n;
        if (has_right) pending.push_back(&n->right);
        if (has_left) pending.push_back(&n->left);
    }
    return tr.ret(root);
}
