// The tree stream: exact records, round trips of every tree shape, and streams that are
// cut short, lie about their lengths or cannot be written.
#include <csignal>
#include <cstring>

#include <sys/wait.h>

#include "sql_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
using sqltest::show;
using sqltest::TempDir;

// Each test gets a fresh pool 0 and its own temporary file at path_. Both written and read_back
// truncate and reuse that file, so one helper's output never leaks into the other's input.
class SqlStream : public testing::Test {
  protected:
    // A nonzero result from the pool init stops the test before any tree is built.
    void SetUp() override { ASSERT_EQ(zt_pool_init(0), 0); }

    // Writes the tree into a real file and returns the file's bytes.
    Bytes written(sql_node *tree) {
        // O_TRUNC empties what an earlier call left, so the returned bytes hold only this tree's
        // stream. The write result is checked, but the bytes are returned whatever it was.
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(sql_write_tree(fd, tree), 0);
        close(fd);
        std::string text = sqltest::read_file(path_);
        return Bytes(text.begin(), text.end());
    }

    // Reads a tree back from a real file holding exactly these bytes.
    sql_node *read_back(const Bytes &bytes) {
        // The file is truncated and refilled, then rewound with lseek, because after the write the
        // descriptor's offset sits at the end and sql_read_tree reads through that same
        // descriptor.
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        // An empty vector is not written, which leaves a zero-length file for the empty-stream
        // case.
        if (!bytes.empty()) {
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
        lseek(fd, 0, SEEK_SET);
        sql_node *tree = sql_read_tree(fd);
        close(fd);
        return tree;
    }

    // dir_ is declared before path_, so it is constructed first; path_ is initialised from it.
    TempDir dir_;
    std::string path_ = dir_.file("tree");
};

// Little-endian, lowest byte first: put32(b, 0x0102) appends 02 01 00 00.
void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put64(Bytes &b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Builds one 24-byte stream record: kind, a zero word, two 32-bit words and a 64-bit value. For
// leaves the cases pass the value type as w8 and a value or length as the last field. For inner
// nodes, w8 and w12 are 1 when a left or right child record follows.
Bytes record(uint32_t kind, uint32_t w8, uint32_t w12, uint64_t value) {
    Bytes b;
    put32(b, kind);
    put32(b, 0);
    put32(b, w8);
    put32(b, w12);
    put64(b, value);
    return b;
}
// The left operand is taken by value, so a + b copies a and leaves both arguments as they were.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text_bytes(const char *s, size_t n) {
    return Bytes(s, s + n);
}

TEST_F(SqlStream, LeavesAndNodesWriteExactRecords) {
    unsigned char item[SQL_ITEM_SIZE];
    // The item bytes run 0, 1, 2, ..., so a shifted or reordered copy would not match.
    for (int i = 0; i < SQL_ITEM_SIZE; ++i) item[i] = static_cast<unsigned char>(i);
    sql_node *item_leaf = sql_bin(0);
    item_leaf->vtype = VITEM;
    item_leaf->value.item = item;
    // Strings are written as their len, which counts the terminator, followed by len + 1 bytes:
    // "ab" has length 3 and four bytes ab\0\0. A bin of -2 fills only the low 32 bits
    // (0xfffffffe), a long of -2 fills all 64 (~1), and 2.5 is stored as its single-precision
    // bits.
    struct {
        const char *what;
        sql_node *tree;
        Bytes bytes;
    } cases[] = {
        {"long", sql_long(7), record(TLEAF, VLONG, 0, 7)},
        {"negative long", sql_long(-2), record(TLEAF, VLONG, 0, ~uint64_t{1})},
        {"bin", sql_bin(-2), record(TLEAF, VBIN, 0, 0xfffffffe)},
        {"float", sql_float(2.5), record(TLEAF, VFLOAT, 0, 0x40200000)},
        {"string", sql_sname("ab"), record(TLEAF, VSTRING, 0, 3) + text_bytes("ab\0\0", 4)},
        {"empty string", sql_sname(""), record(TLEAF, VSTRING, 0, 1) + text_bytes("\0\0", 2)},
        {"item", item_leaf, record(TLEAF, VITEM, 0, 0) + Bytes(item, item + SQL_ITEM_SIZE)},
        {"left only", sql_tree(sql_sname("a"), SNODE, nullptr),
         record(SNODE, 1, 0, 0) + record(TLEAF, VSTRING, 0, 2) + text_bytes("a\0\0", 3)},
        {"both", sql_tree(sql_long(1), '+', sql_long(2)),
         record('+', 1, 1, 0) + record(TLEAF, VLONG, 0, 1) + record(TLEAF, VLONG, 0, 2)},
        {"childless", sql_tree(nullptr, SBEGIN, nullptr), record(SBEGIN, 0, 0, 0)},
    };
    // Every case reuses the same file, and c.what names the case that fails.
    for (auto &c : cases) EXPECT_EQ(written(c.tree), c.bytes) << c.what;
}

TEST_F(SqlStream, ReadingGivesTheSameShapeWithOwnedPayloads) {
    // The written len was 2 for "a". The reader allocates its own text, so the leaf comes back as
    // VSTRING_ALLOC rather than pointing into the stream.
    sql_node *tree = read_back(written(sql_tree(sql_sname("a"), SNODE, nullptr)));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(show(tree), "SNODE(str(a), -)");
    EXPECT_EQ(tree->left->vtype, VSTRING_ALLOC);
    EXPECT_EQ(tree->left->len, 2);
    EXPECT_STREQ(tree->left->value.text, "a");
}

TEST_F(SqlStream, ItemLeavesComeBackOwned) {
    unsigned char item[SQL_ITEM_SIZE] = {};
    std::memcpy(item, "qty", 4);
    // Puts a marker far past the name, so the memcmp covers the end of the item as well as its
    // start.
    item[179] = 0x5a;
    sql_node *leaf = sql_bin(0);
    leaf->vtype = VITEM;
    leaf->value.item = item;
    sql_node *tree = read_back(written(leaf));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->vtype, VITEM_ALLOC);
    // Pointer inequality shows that the reader copied the item into its own memory instead of
    // keeping the caller's array.
    EXPECT_NE(tree->value.item, item);
    EXPECT_EQ(std::memcmp(tree->value.item, item, SQL_ITEM_SIZE), 0);
}

// Every production of the grammar, so that each tree shape it builds is written and read.
const char *const kStatements =
    "select x.a as b, c d, e from t x, u where a = 1 and (c like 'p%' or c not like 'q' "
    "escape '!') and f like 'r' escape '\\' or 2 > g and z not like 'n' order by a desc, b asc, c;"
    "select * from t where -1 <= 'x' and h >= i and j != k and l <> -2.5;"
    "select * from t order by a;"
    "insert into t (a, b) values (1, -2.5, 'it''s', -3);"
    "insert into t values (0x10);"
    "update t set a = (a + 1) * 2 - -b / 3, b = 'x' where a < 3;"
    "update t set a = -a * 4, b = -(b) / 2 * - - c;"
    "create table t (a int(4) primary key, b numeric(10, 2), c text, d char(8) primary key);"
    "create view v as select a from t;"
    "create view w as select * from t union all select * from u union all select a from v;"
    "drop table t; drop view v; delete from t; delete from t where a == b;"
    "begin; commit; rollback;";

// show prints VSTRING and VSTRING_ALLOC leaves alike, so equal text means the same shape and
// values, even though every string in the copy is owned.
TEST_F(SqlStream, EveryTreeShapeRoundTrips) {
    sqltest::Parse p = sqltest::parse(kStatements);
    ASSERT_EQ(p.rc, 0);
    std::string before = show(p.root);
    Bytes bytes = written(p.root);
    sql_node *copy = read_back(bytes);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(show(copy), before);
}

TEST_F(SqlStream, ReleasingAReadTreeGivesBackAllItsMemory) {
    sqltest::Parse p = sqltest::parse(kStatements);
    ASSERT_EQ(p.rc, 0);
    Bytes bytes = written(p.root);
    // Taken after the parse and the write, so the growth and the later return to this value
    // measure the read copy alone.
    int used = zt_pool_mem_alloc(0);
    sql_node *copy = read_back(bytes);
    ASSERT_NE(copy, nullptr);
    EXPECT_GT(zt_pool_mem_alloc(0), used);
    sql_free(copy);
    // The check is equality, not at-most: sql_free must hand back exactly what the read took.
    EXPECT_EQ(zt_pool_mem_alloc(0), used);
}

TEST_F(SqlStream, EveryTruncationIsRefusedAndLeavesNothingBehind) {
    sqltest::Parse p = sqltest::parse(
        "select a from t where b like 'x' escape '!'; insert into t values (1, 2.5);");
    ASSERT_EQ(p.rc, 0);
    Bytes bytes = written(p.root);
    int used = zt_pool_mem_alloc(0);
    // n runs from 0 (the empty stream) to one byte short of the whole stream, so every record and
    // string is cut at every byte. Each prefix must be refused and must free whatever it had
    // allocated.
    for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_EQ(read_back(Bytes(bytes.begin(), bytes.begin() + n)), nullptr) << n;
        EXPECT_EQ(zt_pool_mem_alloc(0), used) << n;
    }
}

TEST_F(SqlStream, CorruptStreamsAreRefused) {
    // A length counts its terminator, so 0 is impossible, and length 3 over "abc" has no zero at
    // its last counted byte. Lengths beyond the bytes present, and subtrees or records that end
    // early, are refused too. The last case is 23 bytes, one short of a record.
    struct {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"string length 0", record(TLEAF, VSTRING, 0, 0) + text_bytes("\0", 1)},
        {"string longer than what follows", record(TLEAF, VSTRING, 0, 6) + text_bytes("ab\0\0", 4)},
        {"huge string length", record(TLEAF, VSTRING_ALLOC, 0, 0x7fffffff) + text_bytes("ab\0", 3)},
        {"string length past 32 bits", record(TLEAF, VSTRING, 0, 0xffffffff) + text_bytes("\0", 1)},
        {"unterminated string", record(TLEAF, VSTRING, 0, 3) + text_bytes("abc\0", 4)},
        {"item cut short", record(TLEAF, VITEM, 0, 0) + Bytes(100, 'i')},
        {"missing left subtree", record(SNODE, 1, 0, 0)},
        {"missing right subtree", record(SNODE, 1, 1, 0) + record(TLEAF, VLONG, 0, 1)},
        {"right subtree cut short",
         record(SNODE, 0, 1, 0) + record(TLEAF, VSTRING, 0, 4) + text_bytes("ab", 2)},
        {"record cut short", Bytes(23, 0)},
    };
    // Read once for all cases: after each refusal the pool must be back at this figure, so any
    // partial tree is freed.
    int used = zt_pool_mem_alloc(0);
    for (auto &c : cases) {
        EXPECT_EQ(read_back(c.bytes), nullptr) << c.what;
        EXPECT_EQ(zt_pool_mem_alloc(0), used) << c.what;
    }
}

TEST_F(SqlStream, AStringLargerThanThePoolIsRefused) {
    // The stream itself is complete: a record, length - 1 letters, then the terminator and the
    // extra zero. The refusal therefore comes from the allocation alone.
    const uint32_t length = 2 * 1024 * 1024;  // twice pool 0, and all of it in the stream
    Bytes bytes = record(TLEAF, VSTRING, 0, length);
    bytes.resize(bytes.size() + length - 1, 'a');
    bytes.push_back(0);
    bytes.push_back(0);
    int used = zt_pool_mem_alloc(0);
    EXPECT_EQ(read_back(bytes), nullptr);
    EXPECT_EQ(zt_pool_mem_alloc(0), used);
}

TEST_F(SqlStream, LeavesOfOtherTypesKeepTheirValueAsStored) {
    // Adding an empty vector changes nothing. A VULONG leaf and the unknown type 9999 are neither
    // strings nor items, so their 64-bit value is kept as stored and written back byte for byte.
    Bytes bytes = record(TLEAF, VULONG, 0, 0x0102030405060708) + Bytes{};
    sql_node *tree = read_back(bytes);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->vtype, VULONG);
    EXPECT_EQ(tree->value.lng, 0x0102030405060708);
    EXPECT_EQ(written(tree), bytes);
    sql_node *odd = read_back(record(TLEAF, 9999, 0, 42));
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->vtype, 9999);
    EXPECT_EQ(written(odd), record(TLEAF, 9999, 0, 42));
}

TEST_F(SqlStream, NestingDeeperThanThePoolHoldsIsRefusedWithoutCrashing) {
    Bytes bytes;
    // Each level is a 24-byte left-only record, 60001 records in all with the leaf. The read must
    // run out of pool, return null and free every node it made.
    const int depth = 60000;  // far more nodes than pool 0 can hold
    const Bytes inner = record(SNODE, 1, 0, 0);
    for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), inner.begin(), inner.end());
    bytes = bytes + record(TLEAF, VLONG, 0, 1);
    int used = zt_pool_mem_alloc(0);
    EXPECT_EQ(read_back(bytes), nullptr);
    EXPECT_EQ(zt_pool_mem_alloc(0), used);
}

TEST_F(SqlStream, DeepTreesReadAndReleaseWithoutRecursion) {
    Bytes bytes;
    const int depth = 10000;
    // Right-only records hang the chain down the right side; the walk below counts the 10000 inner
    // nodes above the leaf.
    const Bytes inner = record(SNODE, 0, 1, 0);
    for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), inner.begin(), inner.end());
    bytes = bytes + record(TLEAF, VLONG, 0, 1);
    int used = zt_pool_mem_alloc(0);
    sql_node *tree = read_back(bytes);
    ASSERT_NE(tree, nullptr);
    int n = 0;
    for (sql_node *p = tree; p->kind != TLEAF; p = p->right) ++n;
    EXPECT_EQ(n, depth);
    sql_free(tree);
    EXPECT_EQ(zt_pool_mem_alloc(0), used);
}

TEST_F(SqlStream, ReadsAStreamThatArrivesInPieces) {
    sqltest::Parse p = sqltest::parse("select a from t where b = 'it''s' and c = 'text';");
    ASSERT_EQ(p.rc, 0);
    Bytes bytes = written(p.root);
    // A pipe fed one byte at a time by a child process. Each read sees only the bytes that have
    // arrived, so the reader must keep reading until a record or a string is whole.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child ends with _exit, so it runs none of the test framework's teardown or the atexit
    // handlers inherited from the parent.
    if (child == 0) {  // one byte per write
        close(fds[0]);
        for (unsigned char b : bytes) {
            if (write(fds[1], &b, 1) != 1) _exit(1);
        }
        _exit(0);
    }
    // The parent closes its write end so that, once the child exits, a reader still wanting bytes
    // sees end of file instead of blocking forever.
    close(fds[1]);
    sql_node *tree = sql_read_tree(fds[0]);
    close(fds[0]);
    int status = 0;
    // The child is reaped before the assertions, so the test's early return on a failed ASSERT
    // cannot skip it.
    waitpid(child, &status, 0);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(show(tree), show(p.root));
}

TEST_F(SqlStream, AFailedWriteIsReportedEvenInsideASubtree) {
    sql_node *tree = sql_tree(sql_sname("left"), SNODE, sql_long(1));
    qor_errno = 0;
    // Every write to /dev/full fails with ENOSPC, so even the root's record cannot be written.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_NE(sql_write_tree(full, tree), 0);
    EXPECT_NE(qor_errno, 0);
    close(full);

    // A pipe with room for the root's record only: the left subtree cannot be written.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Non-blocking, so the fill loop stops on a failed write once the pipe is full, and
    // sql_write_tree's later writes fail instead of waiting.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::vector<char> fill(65536, 'f');
    while (write(fds[1], fill.data(), fill.size()) > 0) {
    }
    // Make room for exactly one record.
    std::vector<char> drain(4096);
    // Reading 4096 bytes frees that much room. Refilling 4096 - 24 leaves 24 bytes, so the root
    // record goes in and the left child's write fails.
    ASSERT_EQ(read(fds[0], drain.data(), drain.size()), 4096);
    fill.assign(4096 - 24, 'f');
    ASSERT_EQ(write(fds[1], fill.data(), fill.size()), ssize_t(fill.size()));
    qor_errno = 0;
    EXPECT_NE(sql_write_tree(fds[1], tree), 0);
    EXPECT_NE(qor_errno, 0);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SqlStream, WritingNoTreeIsRefused) {
    qor_errno = 0;
    // A null tree sent to standard output is refused, and an error code is set.
    EXPECT_NE(sql_write_tree(1, nullptr), 0);
    EXPECT_NE(qor_errno, 0);
}

}  // namespace
