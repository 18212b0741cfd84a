// The program's resources: tables added with WinAddProgramResources, searched by id. Kept apart
// from the desktop because programs add them from static initialisers, before any window
// manager call.
#pragma once

#include "platform/pmres.h"

namespace pm {

// Null where module or id name nothing. Only the program's own resources (NULLHANDLE) exist.
const DLGTEMPLATE* findDialog(HMODULE module, ULONG id);
const MENUTEMPLATE* findMenu(HMODULE module, ULONG id);
const ACCELTABLE* findAccelTable(HMODULE module, ULONG id);

}  // namespace pm
