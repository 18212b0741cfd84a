// The program's resources: the control window's menu and accelerator table (id 1) and the logon
// dialog's template (id 200). Texts are code page 437: 0x9A Ü, 0x81 ü, 0xE1 ß.
#include "Velkora.h"
#include "platform/pmres.h"

// Dialog 200, in dialog units from the bottom-left corner; items in tab order 201, 202, 203.
static const DLGTITEM aLogonItems[] = {
    {WC_ENTRYFIELD, IDE_USERID, "", 89, 58, 116, 11,
     WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL, 0},
    {WC_ENTRYFIELD, IDE_PASSWORD, "", 89, 33, 116, 11,
     WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL | ES_UNREADABLE, 0},
    {WC_BUTTON, IDB_OK, "~OK", 17, 9, 190, 14, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT,
     0},
    {WC_STATIC, IDT_USERID, "Benutzername:", 14, 59, 61, 8,
     WS_VISIBLE | WS_GROUP | SS_TEXT | DT_RIGHT, 0},
    {WC_STATIC, IDT_PASSWORD, "Pa\xE1wort:", 36, 35, 39, 8,
     WS_VISIBLE | WS_GROUP | SS_TEXT | DT_RIGHT, 0},
};

// The one dialog, a frame at 3, 3 of 228 by 80 units. The count is taken from the array, five
// items now, so an item added to aLogonItems is counted without a change here.
static const DLGTEMPLATE aDialogs[] = {
    {IDD_LOGON,
     {WC_FRAME, IDD_LOGON, "SES-Anmeldedialog", 3, 3, 228, 80,
      WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_DLGBORDER | FS_SYSMODAL | FS_SCREENALIGN,
      FCF_TITLEBAR},
     aLogonItems,
     sizeof(aLogonItems) / sizeof(aLogonItems[0])},
};

// The first text is split after \x9A because a hex escape takes every hex digit that follows, and
// the "be" of "ber" would be read as part of it. Separators carry no command, hence 0xFFFF and
// MIA_DISABLED. The key name after \t is only text: the keys themselves are in aMainAccel, so
// change both together.
static const MENUITEMDEF aSESSubmenu[] = {
    {IDM_ABOUT, MIS_TEXT, 0,
     "~\x9A"
     "ber...",
     NULL, 0},
    {0xFFFF, MIS_SEPARATOR, MIA_DISABLED, NULL, NULL, 0},
    {IDM_HIDE, MIS_TEXT, 0, "~Dialog verstecken", NULL, 0},
    {0xFFFF, MIS_SEPARATOR, MIA_DISABLED, NULL, NULL, 0},
    {IDM_LOGOFF, MIS_TEXT, 0, "~Abmelden\tCtrl+A", NULL, 0},
    {IDM_SHUTDOWN, MIS_TEXT, 0, "S~ystemabschlu\xE1\tCtrl+Y", NULL, 0},
};

// The bar has a single entry, which opens aSESSubmenu with its six items, separators included.
static const MENUITEMDEF aMenuBar[] = {
    {IDM_SES, MIS_TEXT | MIS_SUBMENU, 0, "S~ES", aSESSubmenu,
     sizeof(aSESSubmenu) / sizeof(aSESSubmenu[0])},
};

// Menu and accelerator table carry the same id, ID_MAINWINDOW.
static const MENUTEMPLATE aMenus[] = {
    {ID_MAINWINDOW, aMenuBar, sizeof(aMenuBar) / sizeof(aMenuBar[0])},
};

// Small letter, capital, then both again with Shift: the same command whatever the shift state.
static const ACCEL aMainAccel[] = {
    {AF_CHAR | AF_CONTROL, 'a', IDM_LOGOFF},
    {AF_CHAR | AF_CONTROL, 'A', IDM_LOGOFF},
    {AF_CHAR | AF_SHIFT | AF_CONTROL, 'a', IDM_LOGOFF},
    {AF_CHAR | AF_SHIFT | AF_CONTROL, 'A', IDM_LOGOFF},
    {AF_CHAR | AF_CONTROL, 'y', IDM_SHUTDOWN},
    {AF_CHAR | AF_CONTROL, 'Y', IDM_SHUTDOWN},
    {AF_CHAR | AF_SHIFT | AF_CONTROL, 'y', IDM_SHUTDOWN},
    {AF_CHAR | AF_SHIFT | AF_CONTROL, 'Y', IDM_SHUTDOWN},
    {AF_CHAR | AF_CONTROL, 0x81, IDM_ABOUT},
    {AF_CHAR | AF_CONTROL, 0x9A, IDM_ABOUT},
    {AF_CHAR | AF_SHIFT | AF_CONTROL, 0x81, IDM_ABOUT},
    {AF_CHAR | AF_SHIFT | AF_CONTROL, 0x9A, IDM_ABOUT},
};

// The count covers all twelve entries, four for each of the three commands.
static const ACCELTABLE aAccelTables[] = {
    {ID_MAINWINDOW, aMainAccel, sizeof(aMainAccel) / sizeof(aMainAccel[0])},
};

// Filled by position: each pointer is followed by the count of its own array, in the order
// dialogs, menus, accelerators.
static const RESOURCETABLE ProgramResources = {
    aDialogs,     sizeof(aDialogs) / sizeof(aDialogs[0]),
    aMenus,       sizeof(aMenus) / sizeof(aMenus[0]),
    aAccelTables, sizeof(aAccelTables) / sizeof(aAccelTables[0])};

// The initializer is there for its call, which hands over the table during static initialization.
// The table and the arrays behind it are static, so the pointer stays valid as long as the program
// runs.
static const BOOL fResourcesAdded = WinAddProgramResources(&ProgramResources);
