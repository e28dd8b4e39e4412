// Trace files read back for comparison: each line as its source name and its message
// (the line number masked), and expected lines in which '*' stands for any text (a
// pointer, a time).
#pragma once

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/qor.h"
#include "test_support.h"

namespace zt_test {

// "skl_mem        279  << Enter : qor_malloc >>" -> "skl_mem << Enter : qor_malloc >>";
// indented notes keep their three blanks.
inline std::vector<std::string> masked_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The name, blanks, the line number, then two blanks before the message.
        const std::size_t name_end = line.find(' ');
        const std::size_t number = line.find_first_not_of(' ', name_end);
        const std::size_t message = line.find_first_not_of("0123456789", number);
        if (name_end == std::string::npos || number == std::string::npos ||
            message == std::string::npos || line.compare(message, 2, "  ") != 0) {
            lines.push_back(line);
            continue;
        }
        lines.push_back(line.substr(0, name_end) + " " + line.substr(message + 2));
    }
    return lines;
}

// Whether `text` matches `pattern`, whose '*' matches any run of characters.
inline bool glob_match(const char *pattern, const char *text) {
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '*') {
        for (const char *t = text;; ++t) {
            if (glob_match(pattern + 1, t)) return true;
            if (*t == '\0') return false;
        }
    }
    return *pattern == *text && glob_match(pattern + 1, text + 1);
}

// Empty when `got` matches `expected` line by line, else a report of both.
inline std::string compare_lines(const std::vector<std::string> &expected,
                                 const std::vector<std::string> &got) {
    bool same = expected.size() == got.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
        same = glob_match(expected[i].c_str(), got[i].c_str());
    if (same) return "";
    std::string report = "expected:\n";
    for (const std::string &line : expected) report += "  " + line + "\n";
    report += "written:\n";
    for (const std::string &line : got) report += "  " + line + "\n";
    return report;
}

// A trace file opened by hand in `dir` with the given levels for every class, closed
// (without its footer) by lines().
class TraceCapture {
  public:
    TraceCapture(const TempDir &dir, int levels) : path_(dir.file("DBG.capture")) {
        std::memset(dbg_tbl, levels, sizeof dbg_tbl);
        dbg_fp = std::fopen(path_.c_str(), "w");
        if (dbg_fp != nullptr) setvbuf(dbg_fp, nullptr, _IONBF, 0);
    }
    ~TraceCapture() { close(); }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;
    bool open() const { return dbg_fp != nullptr; }
    std::vector<std::string> lines() {
        close();
        return masked_lines(read_file(path_));
    }

  private:
    void close() {
        if (dbg_fp != nullptr) {
            std::fclose(dbg_fp);
            dbg_fp = nullptr;
        }
        std::memset(dbg_tbl, 0, sizeof dbg_tbl);
    }
    std::string path_;
};

}  // namespace zt_test
