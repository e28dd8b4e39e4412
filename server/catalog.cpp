// The catalogue as this front-end knows it: what the store has committed, with the tables
// that this front-end's links have made or dropped in their open transactions.  Where
// other front-ends share the store, it is read again only when a request meets a name it
// does not know or a table that is gone, never on every request.
#include "server/server.h"

namespace ztserver {
namespace {

bool same_making(const TableDef &a, const TableDef &b) {
    return a.generation == b.generation && a.kind == b.kind && a.recsize == b.recsize &&
           a.items.size() == b.items.size();
}

bool same_catalog(const std::map<std::string, TableDef> &a,
                  const std::map<std::string, TableDef> &b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || !same_making(i->second, j->second)) return false;
    return true;
}

// What link `l`'s open transaction has made or dropped, laid over `committed`.
void add_own_definitions(Link &l, std::map<std::string, TableDef> *committed) {
    std::map<std::string, TableDef> own;
    if (l.session->load_catalog(&own) != 0) return;
    for (auto &[name, def] : own) {
        auto it = committed->find(name);
        if (it == committed->end() || !same_making(it->second, def)) (*committed)[name] = def;
    }
    std::erase_if(*committed, [&](const auto &entry) { return own.count(entry.first) == 0; });
}

}  // namespace

void note_definition(Link &l, const std::string &name, const TableDef *def) {
    if (def != nullptr) {
        g_server.catalog[name] = *def;
    } else {
        g_server.catalog.erase(name);
    }
    if (l.in_txn) l.defined = true;
}

bool reload_catalog() {
    qor::Trace tr(M_RDB, "reload_catalog");
    Session *admin = nullptr;
    std::map<std::string, TableDef> fresh;
    if (g_server.store == nullptr || admin_session(&admin) != 0 || admin->load_catalog(&fresh) != 0)
        return tr.ret(false);
    for (auto &l : g_server.links)
        if (l->in_txn && l->defined && l->session != nullptr) add_own_definitions(*l, &fresh);
    const bool changed = !same_catalog(fresh, g_server.catalog);
    g_server.catalog = std::move(fresh);
    return tr.ret(changed);
}

bool refresh_catalog() {
    return g_server.store != nullptr && g_server.store->shared() && reload_catalog();
}

}  // namespace ztserver
