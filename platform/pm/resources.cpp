// The registry of the program's resource tables; later tables are searched first.
#include "platform/pm/resources.h"

#include <mutex>
#include <vector>

#include "platform/pm/fail_safe.h"

namespace pm {
namespace {

// Holds the callers' table pointers, not copies, and nothing here removes one, so a table must
// outlive every later search.
struct Registry {
  std::mutex mutex;
  std::vector<const RESOURCETABLE*> tables;
};

Registry& registry() {
  // Built on first use, so a static initialiser in another source file can add a table whatever
  // the initialisation order.
  static Registry r;
  return r;
}

// The two member pointers pick the array and its count, so one search serves dialogs, menus and
// accelerators.
template <typename T>
const T* findIn(HMODULE module, ULONG id, const T* RESOURCETABLE::*items,
                ULONG RESOURCETABLE::*count) {
  if (module != NULLHANDLE) return nullptr;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // If the first and second tables added both hold id 5, the second's entry is returned.
  for (auto it = r.tables.rbegin(); it != r.tables.rend(); ++it) {
    const RESOURCETABLE& table = **it;
    // A null array counts as empty, even with a non-zero count.
    for (ULONG i = 0; i < table.*count && table.*items; ++i) {
      if ((table.*items)[i].id == id) return &(table.*items)[i];
    }
  }
  return nullptr;
}

}  // namespace

const DLGTEMPLATE* findDialog(HMODULE module, ULONG id) {
  return findIn(module, id, &RESOURCETABLE::pDialogs, &RESOURCETABLE::cDialogs);
}

const MENUTEMPLATE* findMenu(HMODULE module, ULONG id) {
  return findIn(module, id, &RESOURCETABLE::pMenus, &RESOURCETABLE::cMenus);
}

const ACCELTABLE* findAccelTable(HMODULE module, ULONG id) {
  return findIn(module, id, &RESOURCETABLE::pAccelTables, &RESOURCETABLE::cAccelTables);
}

}  // namespace pm

BOOL WinAddProgramResources(const RESOURCETABLE* pTable) {
  return pm::failSafe(BOOL{FALSE}, [&]() -> BOOL {
    if (!pTable) return FALSE;
    pm::Registry& r = pm::registry();
    std::lock_guard lock(r.mutex);
    r.tables.push_back(pTable);
    return TRUE;
  });
}
