// The test run's PostgreSQL cluster: `start FILE` makes one and writes its folder to
// FILE, `stop FILE` stops and removes the one FILE names.  The run's PostgreSQL tests
// find it through $ZT_PG_CLUSTER_FILE, each in a database of its own, instead of each
// making a cluster of its own.  Without PostgreSQL, start says so and succeeds: those
// tests then make their own attempt and skip.
#include <cstdio>
#include <cstring>

#include "pg_cluster.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pg_cluster_ctl start|stop FILE\n");
        return 2;
    }
    if (std::strcmp(argv[1], "stop") == 0) return zt_e2e::PgCluster::stop_kept(argv[2]) ? 0 : 1;
    if (std::strcmp(argv[1], "start") != 0) return 2;
    // What a run interrupted before its end left behind goes first.
    zt_e2e::PgCluster::stop_kept(argv[2]);
    zt_e2e::PgCluster pg(zt_e2e::PgCluster::Keep{}, argv[2]);
    if (pg.ready()) {
        std::printf("PostgreSQL cluster for the run in %s\n", pg.dir().c_str());
        return 0;
    }
    std::printf("%s\n", pg.why().c_str());
    return pg.why().rfind("PostgreSQL not found", 0) == 0 ? 0 : 1;
}
