// The generator, the two servers and the comparison of their answers.
#include "sqldiff.h"

#include <algorithm>
#include <cinttypes>
#include <random>

#include "server/server_test.h"

namespace sqldiff {
namespace {

// ---------------------------------------------------------------------------------
// Generation.

constexpr int kTables = 3;
// The names v0..v(kViews-1), with t0..t(kTables-1) above, are the only ones Pair::run drops before
// each sequence. Generated statements stay within them so that every sequence starts from an empty
// database.
constexpr int kViews = 2;

// One column of a generated table. `text` is true for the char types; it decides which constant
// pool `value` draws from and how often `cond` writes a LIKE.
struct Col {
    std::string name;
    std::string type;  // as CREATE TABLE writes it
    bool text;
};

// Every choice draws from the one seeded `rng` in a fixed order, so on the same build a seed
// rebuilds the same sequence. `tables` records each created table's columns by number, so later
// statements name only columns that exist.
struct Gen {
    std::mt19937_64 rng;
    std::vector<std::vector<Col>> tables;  // t0, t1, ...

    explicit Gen(uint64_t seed) : rng(seed) {}
    // Uniform over 0..n-1. Callers pass a nonzero n; `generate` makes at least one table and every
    // table has at least two columns.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    }
    // pick(100) yields 0..99, so chance(30) is true for the 30 values 0..29.
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
    template <class T>
    const T &one(const std::vector<T> &v) {
        return v[pick(v.size())];
    }

    // The type is drawn from nine entries, so ulong comes up 2 times in 9.
    Col column(const std::string &name) {
        // ULONG twice: its values above the signed range are where the stores differ most.
        static const std::vector<std::string> types = {
            "int", "long", "ulong", "ulong", "uint", "float", "char(1)", "char(4)", "char(8)"};
        Col c{name, one(types), false};
        // rfind at position 0 is a prefix test: "char(4)" gives true, "uint" gives false.
        c.text = c.type.rfind("char", 0) == 0;
        return c;
    }
    // A constant of the column's type, at its edges, or now and then of another kind.
    std::string value(const Col &c) {
        static const std::vector<std::string> ints = {
            "0", "1", "-1", "7", "-2147483648", "2147483647", "-3", "2147483648"};
        static const std::vector<std::string> longs = {
            "0",  "-9223372036854775808", "9223372036854775807", "123456789012",
            "-5", "9223372036854775808",  "4611686018427387904"};
        static const std::vector<std::string> ulongs = {
            "0",  "18446744073709551615", "5", "9223372036854775807",  "18446744073709551616",
            "-1", "9223372036854775808",  "1", "18446744073709551614", "4611686018427387904",
            "2"};
        static const std::vector<std::string> uints = {"0", "4294967295", "3", "4294967296", "-1"};
        static const std::vector<std::string> floats = {
            "0.0",   "-0.0", "2.5",
            "-1.25", "0.7",  "340000000000000000000000000000000000000.0",
            "0.001", "3",    "100000.0",
            "-7.0"};
        static const std::vector<std::string> texts = {
            "''",    "'a'",     "'b%'",  "'b\\c'",       "'A'",
            "'abc'", "'it''s'", "'x_y'", "'abcdefghij'", "'\xc3\xa9t\xc3\xa9'",
            "'b'",   "'%'"};
        // 8% of the time the constant ignores the column's type, for example a quoted text into an
        // int column, so both servers must also agree on how they convert or reject it.
        if (chance(8)) return one(chance(50) ? ints : texts);
        if (c.text) return one(texts);
        if (c.type == "int") return one(ints);
        if (c.type == "long") return one(longs);
        if (c.type == "ulong") return one(ulongs);
        if (c.type == "uint") return one(uints);
        return one(floats);
    }
    // Only statements that refer to an existing table use the upper-case "T" spelling, so both
    // servers must resolve it the same way. `create_table` always writes "t".
    std::string table_name(std::size_t i) { return (chance(15) ? "T" : "t") + std::to_string(i); }

    std::string create_table(std::size_t i) {
        static const std::vector<std::string> names = {"a", "b", "c", "k", "s", "x"};
        std::vector<std::string> pool = names;
        std::shuffle(pool.begin(), pool.end(), rng);
        // Two to four columns. The six names are shuffled first, so the names within one table
        // never repeat.
        const std::size_t n = 2 + pick(3);
        std::vector<Col> cols;
        std::string sql = "create table t" + std::to_string(i) + " (";
        for (std::size_t k = 0; k < n; ++k) {
            cols.push_back(column(pool[k]));
            sql += (k ? ", " : "") + cols.back().name + " " + cols.back().type;
        }
        tables.push_back(cols);
        return sql + ")";
    }
    std::string insert(std::size_t t) {
        const auto &cols = tables[t];
        std::string sql = "insert into " + table_name(t);
        std::vector<std::size_t> which;
        // 30% of inserts name their columns. Each column is kept with 60% odds, and column 0 is
        // kept if none were, so the list is never empty. Values then follow the same order as
        // `which`.
        if (chance(30)) {
            sql += " (";
            for (std::size_t k = 0; k < cols.size(); ++k)
                if (chance(60)) which.push_back(k);
            if (which.empty()) which.push_back(0);
            for (std::size_t k = 0; k < which.size(); ++k)
                sql += (k ? ", " : "") + cols[which[k]].name;
            sql += ")";
        } else {
            for (std::size_t k = 0; k < cols.size(); ++k) which.push_back(k);
        }
        sql += " values (";
        for (std::size_t k = 0; k < which.size(); ++k)
            sql += (k ? ", " : "") + value(cols[which[k]]);
        return sql + ")";
    }
    // An operand of arithmetic or a comparison, in `q` ("" unqualified).
    std::string operand(const std::vector<Col> &cols, const std::string &q, const Col &like) {
        // Half the time a column of `cols`, with the `q` prefix. Otherwise a constant of `like`'s
        // type, which may still be of another kind through `value`'s 8% case.
        if (chance(50)) return q + one(cols).name;
        return value(like);
    }
    // 35% a bare constant, then 35% of the rest a bare column, else a binary expression. With the
    // third step this becomes, for example, "a + 7 * b" or "b - (a + 7)".
    std::string expr(const std::vector<Col> &cols, const std::string &q, const Col &target) {
        static const std::vector<std::string> ops = {" + ", " - ", " * ", " / "};
        if (chance(35)) return value(target);
        if (chance(35)) return q + one(cols).name;
        std::string sum = operand(cols, q, target) + one(ops) + operand(cols, q, target);
        // Now and then a third step, so that a value may leave a range and come back.
        if (chance(35))
            sum = chance(50) ? sum + one(ops) + operand(cols, q, target)
                             : operand(cols, q, target) + one(ops) + "(" + sum + ")";
        return sum;
    }
    // Each nesting step raises `depth`, and at depth 2 the result is always a single comparison or
    // LIKE. So and/or trees are at most two levels deep.
    std::string cond(const std::vector<Col> &cols, const std::string &q, int depth = 0) {
        static const std::vector<std::string> cmps = {" = ", " <> ", " < ", " > ", " <= ", " >= "};
        static const std::vector<std::string> patterns = {"'a%'",  "'%'",  "'_'",    "'b\\%'",
                                                          "'b!%'", "'%!'", "'x!_y'", "'A%'",
                                                          "'%c'",  "'_%'", "'%t_'",  "'b%'"};
        if (depth < 2 && chance(25))
            return "(" + cond(cols, q, depth + 1) + (chance(50) ? " and " : " or ") +
                   cond(cols, q, depth + 1) + ")";
        const Col &c = one(cols);
        // LIKE mostly lands on text columns (40% of their conditions) but also on any column 5% of
        // the time. Patterns holding '!' act as escapes only when " escape '!'" is appended;
        // otherwise the '!' is matched literally.
        if ((c.text && chance(40)) || chance(5))
            return q + c.name + (chance(20) ? " not like " : " like ") + one(patterns) +
                   (chance(40) ? " escape '!'" : "");
        // The left side is usually the column and 10% of the time a constant. The right side is
        // 30% of the time another column, possibly of a different type; otherwise it is a constant
        // of `c`'s type.
        const std::string left = chance(90) ? q + c.name : value(c);
        return left + one(cmps) + (chance(30) ? q + one(cols).name : value(c));
    }
    std::string order(const std::vector<Col> &cols, const std::string &q) {
        if (!chance(50)) return "";
        return " order by " + q + one(cols).name + (chance(50) ? " desc" : "");
    }
    // Between 1 and cols.size() items. Columns may repeat, and an alias may reuse another column's
    // name, so both servers face duplicate output names.
    std::string select_list(const std::vector<Col> &cols, const std::string &q) {
        if (chance(25)) return "*";
        std::string out;
        const std::size_t n = 1 + pick(cols.size());
        for (std::size_t k = 0; k < n; ++k) {
            const Col &c = one(cols);
            out += (k ? ", " : "") + q + c.name;
            if (chance(25)) out += " as " + one(cols).name;
        }
        return out;
    }
    // The join is drawn only when there are at least two tables. `u` is the next table round the
    // ring, so with three tables t=2 joins t0.
    std::string select() {
        const std::size_t t = pick(tables.size());
        const auto &cols = tables[t];
        if (tables.size() > 1 && chance(25)) {
            const std::size_t u = (t + 1) % tables.size();
            const auto &other = tables[u];
            // Only the select list goes unqualified here. The WHERE and ORDER BY always use p./q.,
            // since both tables may share column names.
            const bool qualified = chance(85);
            const std::string p = qualified ? "p." : "", q = qualified ? "q." : "";
            std::string sql = "select " + p + one(cols).name + ", " + q + one(other).name +
                              " from t" + std::to_string(t) + " p, t" + std::to_string(u) + " q";
            if (chance(70))
                sql += " where p." + one(cols).name + one(std::vector<std::string>{" = ", " < "}) +
                       "q." + one(other).name;
            return sql + order(cols, "p.");
        }
        std::string sql = "select " + select_list(cols, "") + " from " + table_name(t);
        if (chance(70)) sql += " where " + cond(cols, "");
        return sql + order(cols, "");
    }
    std::string update(std::size_t t) {
        const auto &cols = tables[t];
        const Col &c = one(cols);
        std::string sql = "update " + table_name(t) + " set " + c.name + " = " + expr(cols, "", c);
        if (chance(70)) sql += " where " + cond(cols, "");
        return sql;
    }
    std::string remove(std::size_t t) {
        std::string sql = "delete from " + table_name(t);
        if (chance(80)) sql += " where " + cond(tables[t], "");
        return sql;
    }
    // The view number is random, so the name may already exist and the create may fail on both
    // sides. When a and b share a name the second is aliased to z, so the view's columns stay
    // distinct.
    std::string view() {
        const std::size_t t = pick(tables.size());
        const auto &cols = tables[t];
        const Col &a = one(cols);
        const Col &b = one(cols);
        std::string sql = "create view v" + std::to_string(pick(kViews)) + " as select " + a.name +
                          ", " + b.name + (a.name == b.name ? " as z" : "") + " from t" +
                          std::to_string(t);
        if (chance(50)) sql += " where " + cond(cols, "");
        if (chance(60)) {
            const std::size_t u = pick(tables.size());
            const auto &other = tables[u];
            // Mostly columns of the same types, so that the view is made.
            auto like = [&](const Col &want) {
                for (const Col &c : other)
                    if (c.type == want.type && chance(80)) return c.name;
                return one(other).name;
            };
            const std::string x = like(a), y = like(b);
            sql += " union all select " + x + ", " + y + (x == y ? " as z" : "") + " from t" +
                   std::to_string(u);
            if (chance(50)) sql += " where " + cond(other, "");
        }
        return sql;
    }
    // The condition draws its column names from t0, whatever the chosen view holds.
    std::string from_view() {
        const std::string v = "v" + std::to_string(pick(kViews));
        return "select * from " + v + (chance(50) ? " where " + cond(tables[0], "") : "");
    }
    // Insert 2 times in 4, update 1 in 4, delete 1 in 4.
    std::string write() {
        const std::size_t t = pick(tables.size());
        switch (pick(4)) {
            case 0:
            case 1:
                return insert(t);
            case 2:
                return update(t);
            default:
                return remove(t);
        }
    }
};

}  // namespace

// One to kTables tables, then 10 to 34 steps. pick(10) splits them: 0-2 write, 3-4 select, 5
// create view, 6 read a view, 7 transaction, 8 drop view, 9 insert.
Sequence generate(uint64_t seed) {
    Gen g(seed);
    Sequence seq;
    const std::size_t tables = 1 + g.pick(kTables);
    for (std::size_t i = 0; i < tables; ++i) seq.push_back(g.create_table(i));
    const std::size_t n = 10 + g.pick(25);
    for (std::size_t i = 0; i < n; ++i) {
        switch (g.pick(10)) {
            case 0:
            case 1:
            case 2:
                seq.push_back(g.write());
                // A write is followed by an extra insert half the time, so that deletes do not
                // leave the tables mostly empty.
                if (g.chance(50)) seq.push_back(g.insert(g.pick(tables)));
                break;
            case 3:
            case 4:
                seq.push_back(g.select());
                break;
            case 5:
                seq.push_back(g.view());
                break;
            case 6:
                seq.push_back(g.from_view());
                break;
            case 7: {
                seq.push_back("begin");
                // One to five statements inside; 70% of transactions commit and the rest roll
                // back.
                const std::size_t k = 1 + g.pick(5);
                for (std::size_t j = 0; j < k; ++j)
                    seq.push_back(g.chance(70) ? g.write() : g.select());
                seq.push_back(g.chance(70) ? "commit" : "rollback");
                break;
            }
            case 8:
                seq.push_back("drop view v" + std::to_string(g.pick(kViews)));
                break;
            default:
                seq.push_back(g.insert(g.pick(tables)));
        }
    }
    return seq;
}

// Each statement is followed by ";\n", so {"begin","commit"} gives "begin;\ncommit;\n".
std::string text_of(const Sequence &seq) {
    std::string out;
    for (const std::string &s : seq) out += s + ";\n";
    return out;
}

// ---------------------------------------------------------------------------------
// Running and comparing.

struct Pair::Side {
    // The server process and the client link to it. Both are left empty when the Pair constructor
    // gives up early.
    std::unique_ptr<zt_e2e::ServerProcess> server;
    rdb_link_t *link = nullptr;
    // The body runs before the members are destroyed, so the link is closed while `server` still
    // exists. The loop closes whatever table first_table yields until it yields none.
    ~Side() {
        if (link != nullptr) {
            while (rdb_table_t *t = rdb::first_table(link)) rdb_close(t);
            rdb_unlink(link);
        }
    }
};

namespace {

// `code` is the reply's error code, or -1 when no reply came. The defaulted == compares all four
// fields, including the order of `rows`.
struct Outcome {
    int code = 0;
    int affected = 0;
    bool result = false;
    std::vector<std::string> rows;
    bool operator==(const Outcome &) const = default;
};

std::string field_text(const rdb_item_t &it, const uint8_t *v) {
    char b[64];
    switch (it.type) {
        case INT:
            return std::to_string(port::get_i32(v));
        case HEX:
        case UINT:
            return std::to_string(port::get_le32(v));
        case LONG:
            return std::to_string(static_cast<int64_t>(port::get_le64(v)));
        case ULONG:
            return std::to_string(port::get_le64(v));
        case FLOAT:
            std::snprintf(b, sizeof b, "%.9g", port::get_float(v));
            return b;
        default:
            return "'" +
                   std::string(
                       reinterpret_cast<const char *>(v),
                       strnlen(reinterpret_cast<const char *>(v), static_cast<size_t>(it.len))) +
                   "'";
    }
}

// Reads every record of the result table the reply describes into one line each, such as
// "a=1,b='x'". The table is closed before returning.
std::vector<std::string> result_rows(rdb_link_t *link, const server_test::Bytes &reply) {
    rdb_table_t *t = server_test::adopt_result(link, reply);
    std::vector<uint8_t> buf(static_cast<size_t>(t->t_recsize) * (t->t_count + 1));
    const int n = t->t_count > 0 ? rdb_find(t, t->t_count, buf.data(), 0) : 0;
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const uint8_t *rec = buf.data() + static_cast<size_t>(t->t_recsize) * i;
        std::string line;
        for (int k = 0; k < t->t_items->n; ++k) {
            const rdb_item_t &it = t->t_items->item[k];
            line += (k ? "," : "") + std::string(it.name) + "=" + field_text(it, rec + it.off);
        }
        out.push_back(line);
    }
    // A short read becomes an extra line, so it shows up as a difference in rows instead of
    // silently dropping records.
    if (n != t->t_count) out.push_back("<find gave " + std::to_string(n) + ">");
    rdb_close(t);
    return out;
}

// Sends one statement with ";" appended and keeps only the first reply.
Outcome run_one(rdb_link_t *link, const std::string &stmt) {
    Outcome o;
    std::vector<server_test::Bytes> r = server_test::run_sql(link->l_port, stmt + ";", 1);
    if (r.empty()) {
        o.code = -1;
        return o;
    }
    const p_head_t h = server_test::head(r[0]);
    o.code = h.h_err;
    // A successful reply with command RDB_OPEN carries a result set. Other successful replies of
    // at least 44 bytes carry the affected-row count as an int32 at offset 40.
    if (h.h_err == 0 && h.h_cmd == RDB_OPEN) {
        o.result = true;
        o.rows = result_rows(link, r[0]);
    } else if (h.h_err == 0 && r[0].size() >= 44) {
        o.affected = server_test::i32(r[0], 40);
    }
    return o;
}

std::string describe(const Outcome &o) {
    char code[16];
    // The code prints as eight hex digits, so -1 reads "error 0xffffffff".
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(o.code));
    if (o.code != 0) return std::string("error ") + code;
    if (!o.result) return "done, " + std::to_string(o.affected) + " rows";
    std::string out = std::to_string(o.rows.size()) + " rows:";
    for (const std::string &r : o.rows) out += "\n    " + r;
    return out;
}

// Case-insensitive substring test; `what` must already be lower case.
bool lower_has(const std::string &s, const std::string &what) {
    std::string l = s;
    for (char &c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l.find(what) != std::string::npos;
}

// Rows whose order no ORDER BY fixes, or that a view numbers, compare as multisets.
bool same(const std::string &stmt, Outcome a, Outcome b) {
    // Rows are sorted only when both sides returned results and the statement either reads a view
    // or has no "select" in it. A plain "select ... from t0" keeps its order, and so does every
    // table check in `run`.
    if (a.result && b.result && (lower_has(stmt, " from v") || !lower_has(stmt, "select"))) {
        std::sort(a.rows.begin(), a.rows.end());
        std::sort(b.rows.begin(), b.rows.end());
    }
    return a == b;
}

}  // namespace

// If the shared cluster is not ready, why_ is set and both sides stay null.
Pair::Pair() {
    auto &cluster = zt_e2e::shared_cluster();
    if (!cluster.ready()) {
        why_ = cluster.why();
        return;
    }
    zt_e2e::init_client_process("sqldiff_tests");
    // Set before either server starts, so the processes started afterwards inherit it.
    setenv("PGPASSFILE", cluster.passfile().c_str(), 1);
    sqlite_ = std::make_unique<Side>();
    pg_ = std::make_unique<Side>();
    sqlite_->server = std::make_unique<zt_e2e::ServerProcess>("ZTDIFFL");
    // The "-s" argument carries this process's id, so concurrent test processes pass different
    // names to their PostgreSQL-backed servers.
    pg_->server = std::make_unique<zt_e2e::ServerProcess>(
        "ZTDIFFP", std::vector<std::string>{"-P", cluster.conninfo(), "-s",
                                            "diff" + std::to_string(getpid())});
    // A server without a port stops setup. A failed link records why_ but still lets the other
    // side try.
    for (Side *s : {sqlite_.get(), pg_.get()}) {
        if (s->server->port() <= 0) {
            why_ = "server did not start: " + s->server->ready_line();
            return;
        }
        s->link = rdb_link("CLIENT", s->server->name().c_str());
        if (s->link == nullptr) why_ = std::string("no link: ") + qor_errstr();
    }
}

Pair::~Pair() = default;

std::string Pair::run(const Sequence &seq) {
    // An empty database: views first, then the tables they read.  A drop that fails
    // other than for want of the table would leave the next sequence a table it does not
    // expect (a lock that was never let go, say): said here, where it happened.
    for (Side *s : {sqlite_.get(), pg_.get()}) {
        // The leading rollback ends any transaction the previous sequence left open. "No such
        // object" (E_NOENT) is the expected answer for names the sequence never created.
        std::vector<std::string> clear = {"rollback"};
        for (int i = 0; i < kViews; ++i) clear.push_back("drop view v" + std::to_string(i));
        for (int i = 0; i < kTables; ++i) clear.push_back("drop table t" + std::to_string(i));
        for (const std::string &stmt : clear) {
            const Outcome o = run_one(s->link, stmt);
            if (o.code != 0 && o.code != rdb::E_NOENT)
                return std::string("before the sequence, on ") +
                       (s == sqlite_.get() ? "sqlite" : "postgresql") + ": " + stmt +
                       "\n  answered " + describe(o);
        }
    }
    bool in_txn = false;
    for (std::size_t i = 0; i < seq.size(); ++i) {
        const std::string &stmt = seq[i];
        const Outcome a = run_one(sqlite_->link, stmt);
        const Outcome b = run_one(pg_->link, stmt);
        const std::string where = "statement " + std::to_string(i + 1) + ": " + stmt;
        // E_CONFUSED or a missing reply ends the run with that side's answer, even if both sides
        // gave it.
        for (const Outcome *o : {&a, &b})
            if (o->code == rdb::E_CONFUSED || o->code == -1)
                return where + "\n  answered " + describe(*o);
        if (!same(stmt, a, b))
            return where + "\n  sqlite: " + describe(a) + "\n  postgresql: " + describe(b);
        // The transaction opens only if "begin" succeeded; a is already known to equal b here.
        // Every statement outside a transaction, and each commit or rollback, is followed by a
        // full comparison of all tables.
        if (lower_has(stmt, "begin") && a.code == 0) in_txn = true;
        const bool ended = lower_has(stmt, "commit") || lower_has(stmt, "rollback");
        if (ended) in_txn = false;
        if (in_txn && !ended) continue;
        // After every transaction: the contents of every table.
        for (int t = 0; t < kTables; ++t) {
            const std::string look = "select * from t" + std::to_string(t);
            const Outcome x = run_one(sqlite_->link, look);
            const Outcome y = run_one(pg_->link, look);
            for (const Outcome *o : {&x, &y})
                if (o->code == rdb::E_CONFUSED || o->code == -1)
                    return where + "\n  then " + look + "\n  answered " + describe(*o);
            if (!(x == y))
                return where + "\n  then " + look + "\n  sqlite: " + describe(x) +
                       "\n  postgresql: " + describe(y);
        }
    }
    return {};
}

// Starting with chunks of half the sequence, each chunk is removed in turn, and the removal is
// kept whenever the shorter sequence still disagrees. For 20 statements the chunk sizes are 10, 5,
// 2, 1. Each trial goes through `run`, which clears both databases first, so trials do not affect
// one another.
Sequence reduce(Pair &pair, Sequence seq) {
    // Chunks of halving size taken out while the disagreement stays.
    for (std::size_t chunk = std::max<std::size_t>(seq.size() / 2, 1); chunk >= 1; chunk /= 2) {
        for (std::size_t at = 0; at < seq.size();) {
            Sequence fewer = seq;
            fewer.erase(
                fewer.begin() + static_cast<std::ptrdiff_t>(at),
                fewer.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, seq.size())));
            // An empty sequence is never tried. A sequence that does not disagree to begin with
            // comes back unchanged.
            if (!fewer.empty() && !pair.run(fewer).empty()) {
                seq = std::move(fewer);
            } else {
                // After a kept removal `at` stays put, since the next chunk has shifted into
                // place.
                at += chunk;
            }
        }
        if (chunk == 1) break;
    }
    return seq;
}

}  // namespace sqldiff
