// Base types of the platform the program was written for, as its records and calls use them.
// Fixed widths on every build: ULONG is 32 bits also where `unsigned long` is 64.
#pragma once

#include <cstdint>

typedef std::uint32_t ULONG;
typedef std::int32_t LONG;
typedef std::uint16_t USHORT;
typedef std::int16_t SHORT;
typedef std::uint8_t UCHAR;
typedef std::uint8_t BYTE;
typedef char CHAR;
typedef void VOID;
typedef ULONG BOOL;
typedef ULONG APIRET;

typedef void* PVOID;
typedef ULONG* PULONG;
typedef USHORT* PUSHORT;
typedef CHAR* PCH;
typedef CHAR* PSZ;
typedef const CHAR* PCSZ;

typedef ULONG LHANDLE;
typedef LHANDLE HWND;
typedef LHANDLE HAB;
typedef LHANDLE HMQ;
typedef LHANDLE HMODULE;
typedef HWND* PHWND;

// Message parameters and results are pointer-sized: WM_INITDLG carries a pointer in mp2.
typedef void* MPARAM;
typedef void* MRESULT;

#define TRUE 1
#define FALSE 0
#define NULLHANDLE ((LHANDLE)0)

struct POINTL {
  LONG x;
  LONG y;
};
typedef POINTL* PPOINTL;

struct RECTL {
  LONG xLeft;
  LONG yBottom;
  LONG xRight;
  LONG yTop;
};
typedef RECTL* PRECTL;

struct QMSG {
  HWND hwnd;
  ULONG msg;
  MPARAM mp1;
  MPARAM mp2;
  ULONG time;
  POINTL ptl;
  ULONG reserved;
};
typedef QMSG* PQMSG;

// Packing and unpacking of message parameters.
#define MPVOID ((MPARAM)0)
#define MPFROMP(p) ((MPARAM)(p))
#define MPFROMLONG(l) ((MPARAM)(std::uintptr_t)(ULONG)(l))
#define MPFROMSHORT(s) ((MPARAM)(std::uintptr_t)(USHORT)(s))
#define MPFROM2SHORT(s1, s2) ((MPARAM)(std::uintptr_t)(((ULONG)(USHORT)(s2) << 16) | (USHORT)(s1)))
#define MPFROMSH2CH(s, c1, c2) \
  ((MPARAM)(std::uintptr_t)(((ULONG)(UCHAR)(c2) << 24) | ((ULONG)(UCHAR)(c1) << 16) | (USHORT)(s)))
#define PVOIDFROMMP(mp) ((PVOID)(mp))
#define LONGFROMMP(mp) ((ULONG)(std::uintptr_t)(mp))
#define SHORT1FROMMP(mp) ((USHORT)(std::uintptr_t)(mp))
#define SHORT2FROMMP(mp) ((USHORT)((std::uintptr_t)(mp) >> 16))
#define CHAR3FROMMP(mp) ((UCHAR)((std::uintptr_t)(mp) >> 16))
#define CHAR4FROMMP(mp) ((UCHAR)((std::uintptr_t)(mp) >> 24))
#define MRFROMLONG(l) ((MRESULT)(std::uintptr_t)(ULONG)(l))
#define MRFROMSHORT(s) ((MRESULT)(std::uintptr_t)(USHORT)(s))
#define LONGFROMMR(mr) ((ULONG)(std::uintptr_t)(mr))
#define SHORT1FROMMR(mr) ((USHORT)(std::uintptr_t)(mr))
