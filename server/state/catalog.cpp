// The catalogue as this front-end knows it: what the store has committed, with the tables
// that this front-end's links have made or dropped in their open transactions.  Where
// other front-ends share the store, it is read again only when a request meets a name it
// does not know or a table that is gone, never on every request.
#include "server/state/server.h"

namespace ztserver {
namespace {

bool same_making(const TableDef &a, const TableDef &b) {
    return a.generation == b.generation && a.kind == b.kind && a.recsize == b.recsize &&
           a.items.size() == b.items.size();
}

bool same_catalog(const std::map<std::string, TableDef> &a, const Catalog &b) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || !same_making(i->second, *j->second)) return false;
    return true;
}

// What the links' open transactions have made or dropped, laid over `committed`.
void add_open_definitions(std::map<std::string, TableDef> *committed) REQUIRES(server_lock) {
    for (const auto &l : g_server.links)
        for (const auto &[name, def] : l->defined) {
            if (def) {
                (*committed)[name] = *def;
            } else {
                committed->erase(name);
            }
        }
}

}  // namespace

TableRef catalog_find(const std::string &name) {
    auto it = g_server.catalog.find(name);
    return it != g_server.catalog.end() ? it->second : nullptr;
}

void catalog_set(std::map<std::string, TableDef> &&defs) {
    Catalog fresh;
    for (auto &[name, def] : defs)
        fresh.emplace(name, std::make_shared<const TableDef>(std::move(def)));
    // Requests that still hold a definition of the old catalogue keep it alive themselves.
    g_server.catalog.swap(fresh);
}

void catalog_update(const TableRef &was, TableDef def) {
    auto it = g_server.catalog.find(def.name);
    if (it != g_server.catalog.end() && it->second == was)
        it->second = std::make_shared<const TableDef>(std::move(def));
}

// The entry is replaced, never changed in place: a request waiting on the store may
// still hold the one it read.
void note_definition(Link &l, const std::string &name, const TableDef *def) {
    g_server.catalog.erase(name);
    if (def != nullptr) g_server.catalog.emplace(name, std::make_shared<const TableDef>(*def));
    if (l.in_txn) l.defined[name] = def != nullptr ? std::optional<TableDef>(*def) : std::nullopt;
}

// Through the link's own session, which a remote store's other threads never use; what
// the links' open transactions have made or dropped is known here and laid over it.
bool reload_catalog(Link &l) {
    qor::Trace tr(M_RDB, "reload_catalog");
    Session *session = nullptr;
    std::map<std::string, TableDef> fresh;
    if (g_server.store == nullptr || session_of(l, &session) != 0 ||
        session->load_catalog(&fresh) != 0)
        return tr.ret(false);
    add_open_definitions(&fresh);
    const bool changed = !same_catalog(fresh, g_server.catalog);
    catalog_set(std::move(fresh));
    return tr.ret(changed);
}

// A view reads its tables by their names in the store's SQL.
bool read_by_a_view(const TableDef &def) {
    const std::string rows = g_server.store->table_sql(def);
    for (const auto &[name, other] : g_server.catalog)
        if (other->kind == "VIEW" && other->view_sql.find(rows) != std::string::npos) return true;
    return false;
}

bool refresh_catalog(Link &l) {
    return g_server.store != nullptr && g_server.store->shared() && reload_catalog(l);
}

}  // namespace ztserver
