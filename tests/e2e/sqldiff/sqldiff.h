// Statement sequences generated from a seed, run on two ztServers (one on SQLite, one
// on PostgreSQL) from the same empty start, and every outcome compared: the rows of each
// SELECT, the code of each failure, the count of each write, and the tables' contents
// after every transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace sqldiff {

// Statements, each sent as a list of its own.
using Sequence = std::vector<std::string>;

Sequence generate(uint64_t seed);

// The two servers and a link to each.
class Pair {
  public:
    Pair();
    ~Pair();
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    // Empty when both servers run; else why not.
    const std::string &why() const { return why_; }
    // Runs `seq` on both from an empty database; the first disagreement (or a reply no
    // statement may get), described, or empty when they agree throughout.
    std::string run(const Sequence &seq);

  private:
    struct Side;
    std::unique_ptr<Side> sqlite_;
    std::unique_ptr<Side> pg_;
    std::string why_;
};

// The smallest part of `seq` found that still disagrees.
Sequence reduce(Pair &pair, Sequence seq);

std::string text_of(const Sequence &seq);

}  // namespace sqldiff
