// serverlib.h - base types, shared constants and the export macro.
//
// Every object that crosses the flat interface travels as a PTR64 holding
// its address; 0 means "no object". Frame records are little-endian and
// packed, which is also the native layout of x86-64.
#pragma once

#include <cstdint>

typedef uint8_t BYTE;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef const char* STRING;
typedef void* PTR;
typedef int64_t PTR64;

// Procedure run by a thread record or a thread-pool task.
typedef void (*ThreadProc)(void* arg);

// Reassembly buffer of a package processor.
constexpr UINT32 PPROC_ALLOCSIZE = 8192;
// Task slots of a thread pool.
constexpr UINT32 MAX_TASKS = 128;

// Everything not marked with this stays inside the library.
#define SERVERLIB_API __attribute__((visibility("default")))
