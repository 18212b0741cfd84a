// Resource formats: dialog templates, menus and accelerator tables as compiled program data.
// Texts are code page 437 bytes. A program makes its resources known with
// WinAddProgramResources from a static initialiser; they then answer to module NULLHANDLE.
#pragma once

#include "platform/os2def.h"

// Window classes of the system's controls, as they stand in templates.
#define WC_FRAME ((PCSZ) "#1")
#define WC_BUTTON ((PCSZ) "#3")
#define WC_MENU ((PCSZ) "#4")
#define WC_STATIC ((PCSZ) "#5")
#define WC_ENTRYFIELD ((PCSZ) "#6")

// One item of a dialog template. Positions and sizes are in dialog units, from the bottom-left
// corner of the dialog (of the desktop for the dialog frame itself).
struct DLGTITEM {
  PCSZ pszClass;
  ULONG id;
  PCSZ pszText;
  SHORT x;
  SHORT y;
  SHORT cx;
  SHORT cy;
  ULONG flStyle;
  ULONG flCreateFlags;  // frame creation flags; frames only
};

struct DLGTEMPLATE {
  ULONG id;
  DLGTITEM dialog;  // the dialog frame
  const DLGTITEM* pItems;
  ULONG cItems;  // items in template order
};

struct MENUITEMDEF {
  ULONG id;            // 0xFFFF for separators
  USHORT afStyle;      // MIS_*
  USHORT afAttribute;  // MIA_*
  PCSZ pszText;        // `~` marks the mnemonic, `\t` separates the shortcut text
  const MENUITEMDEF* pSubmenu;
  ULONG cSubmenu;
};

struct MENUTEMPLATE {
  ULONG id;
  const MENUITEMDEF* pItems;  // the menu bar's entries
  ULONG cItems;
};

struct ACCEL {
  USHORT fs;  // AF_*
  USHORT key;
  USHORT cmd;
};

struct ACCELTABLE {
  ULONG id;
  const ACCEL* pAccel;
  ULONG cAccel;
};

struct RESOURCETABLE {
  const DLGTEMPLATE* pDialogs;
  ULONG cDialogs;
  const MENUTEMPLATE* pMenus;
  ULONG cMenus;
  const ACCELTABLE* pAccelTables;
  ULONG cAccelTables;
};

// Adds a table to the program's resources; later tables are searched first.
BOOL WinAddProgramResources(const RESOURCETABLE* pTable);
