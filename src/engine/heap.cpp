/*
 * Thin wrappers over the C allocator and string routines. The copy, fill and append helpers return
 * early on a null destination or source instead of touching memory, and xMemInit has nothing to
 * prepare.
 */
#include "engine/heap.h"

#include <cstdlib>
#include <cstring>

// The one place allowed to use the C heap: the object model allocates its
// nodes through here.

void xMemInit() {}

void* xMalloc(std::size_t size) { return std::malloc(size); }

void xFree(void* pointer) { std::free(pointer); }

std::size_t x_StrLen(const char* text) { return text ? std::strlen(text) : 0; }

void x_StrCpyFromExt(char* destination, const char* source, std::size_t max) {
    if (!destination || !source) return;
    std::size_t i = 0;
    // With max 3 and source "hello", this copies "hel" and writes the terminator at index 3, so
    // destination must hold max + 1 bytes.
    for (; i < max && source[i] != '\0'; ++i) destination[i] = source[i];
    destination[i] = '\0';
}

void x_Memcpy(void* destination, const void* source, std::size_t count) {
    if (!destination || !source || count == 0) return;
    // memmove rather than memcpy, so overlapping source and destination ranges still copy
    // correctly.
    std::memmove(destination, source, count);
}

void xMemset(void* destination, int value, std::size_t count) {
    if (!destination) return;
    std::memset(destination, value, count);
}

std::size_t x_StrnCat(char* destination, const char* source, std::size_t max) {
    if (!destination) return 0;
    std::size_t len = std::strlen(destination);
    if (!source) return len;
    // max limits only the appended characters, not the total, so destination needs room for its
    // current length plus max plus the terminator.
    for (std::size_t i = 0; i < max && source[i] != '\0'; ++i) destination[len++] = source[i];
    destination[len] = '\0';
    return len;
}

bool assert_invalid_pointer(const void* pointer) { return pointer == nullptr; }
