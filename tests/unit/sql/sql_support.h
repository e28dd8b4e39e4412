// Shared helpers of the SQL front-end tests: a temporary directory, a trace log captured in
// a real file, standard output captured in a real file, a parse of one statement list in a
// fresh pool 0, and a canonical text form of parse trees.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sql/sql.h"
#include "test_support.h"

namespace sqltest {

using zt_test::read_file;
using zt_test::TempDir;

// Turns tracing of class M_SQL on at the given levels, into DBG.sqltest in a temporary
// directory, for the life of the object.
class TraceLog {
  public:
    explicit TraceLog(const char *letters = "A") {
        setenv("QOR_DBGDIR", dir_.path().c_str(), 1);
        dbg_set_tbl("M_SQL", letters);
        if (dbg_open_file("sqltest") != 0) ADD_FAILURE() << "cannot open the trace file";
    }
    ~TraceLog() { stop(); }
    // Closes the log and returns what was written.
    std::string text() {
        stop();
        return read_file(dir_.file("DBG.sqltest"));
    }
    int count(const std::string &needle) {
        std::string all = text();
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

  private:
    void stop() {
        if (dbg_fp != nullptr) _dbg_term();
        dbg_tbl[M_SQL] = 0;
        unsetenv("QOR_DBGDIR");
    }
    TempDir dir_;
};

// Captures what the process writes on standard output while it lives.
class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(1);
        int fd = open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutCapture() { restore(); }
    std::string text() {
        restore();
        return read_file(dir_.file("stdout"));
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    int saved_ = -1;
};

struct Parse {
    int rc;
    sql_node *root;
};

// Parses one statement list with a text buffer of the size the SQL client gives it.
inline Parse parse(const std::string &text, int capacity = -1) {
    zt_pool_init(0);
    if (capacity < 0) capacity = 2 * static_cast<int>(text.size()) + 2;
    auto *buffer = static_cast<char *>(zt_pool_malloc(0, capacity + 1));
    char *source = static_cast<char *>(zt_pool_malloc(0, static_cast<long>(text.size()) + 1));
    std::memcpy(source, text.c_str(), text.size() + 1);
    lex_classes();
    lex_init(source, buffer, capacity);
    sql_parse_root = nullptr;
    int rc = yyparse();
    return {rc, rc == 0 ? sql_parse_root : nullptr};
}

inline std::string kind_text(int kind) {
    static const char *const names[] = {
        "TLEAF",       "VITEM",      "VITEM_ALLOC",   "VSTRING",      "VSTRING_ALLOC",
        "VBIN",        "VINT",       "VUINT",         "VLONG",        "VULONG",
        "VFLOAT",      "VBOOL",      "SNAME",         "SSTRING",      "SNUM",
        "SFLOAT",      "SOR",        "SAND",          "SLT",          "SGT",
        "SLE",         "SGE",        "SEQ",           "SNE",          "STR_EQ",
        "STR_NE",      "STR_GT",     "STR_LT",        "STR_GE",       "STR_LE",
        "SCREATE",     "SDROP",      "STABLE",        "SVIEW",        "SAS",
        "SSELECT",     "SFROM",      "SWHERE",        "SDELETE",      "SINSERT",
        "SINTO",       "SVALUES",    "SUPDATE",       "SSET",         "SNODE",
        "SDROP_TABLE", "SDROP_VIEW", "SCREATE_TABLE", "SCREATE_VIEW", "SSTATEMENT",
        "SBEGIN",      "SCOMMIT",    "SROLLBACK",     "SORDER",       "SBY",
        "SASC",        "SDESC",      "SPRIMARY",      "SKEY",         "SUNION",
        "SALL",        "SLIKE",      "SNOT",          "SNOTLIKE",     "SESCAPE",
    };
    if (kind >= TLEAF && kind <= SESCAPE) return names[kind - TLEAF];
    if (kind > 32 && kind < 127) return std::string("'") + static_cast<char>(kind) + "'";
    return "kind" + std::to_string(kind);
}

// The tree in the notation K(L, R), with - for no child and str(x), long(n), float(x),
// bin(n) for leaves; string leaves read the same whether they own their text or not.
inline std::string show(const sql_node *n) {
    if (n == nullptr) return "-";
    if (n->kind == TLEAF) {
        char text[64];
        switch (n->vtype) {
            case VSTRING:
            case VSTRING_ALLOC:
                return std::string("str(") + (n->value.text ? n->value.text : "?") + ")";
            case VLONG:
                return "long(" + std::to_string(n->value.lng) + ")";
            case VULONG:
                return std::string(n->len != 0 ? "-" : "") + "ulong(" +
                       std::to_string(static_cast<uint64_t>(n->value.lng)) + ")";
            case VBIN:
                if (n->value.bin == SASC) return "bin(SASC)";
                if (n->value.bin == SDESC) return "bin(SDESC)";
                return "bin(" + std::to_string(n->value.bin) + ")";
            case VFLOAT:
                std::snprintf(text, sizeof text, "float(%g)", static_cast<double>(n->value.flt));
                return text;
            case VITEM:
            case VITEM_ALLOC:
                return std::string("item(") + reinterpret_cast<const char *>(n->value.item) + ")";
            default:
                return "leaf" + std::to_string(n->vtype);
        }
    }
    return kind_text(n->kind) + "(" + show(n->left) + ", " + show(n->right) + ")";
}

// A test case's input as a short name made of letters, digits and '_' only, for the
// names under which the test runner lists parameterised cases.
inline std::string case_name(const char *input) {
    std::string name;
    for (const char *p = input; *p && name.size() < 48; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        name += (c < 128 && std::isalnum(c)) ? static_cast<char>(c) : '_';
    }
    return name.empty() ? "empty" : name;
}

// Names parameterised cases by their index and input.
struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const {
        return std::to_string(info.index) + "_" + case_name(info.param.input);
    }
};

}  // namespace sqltest
