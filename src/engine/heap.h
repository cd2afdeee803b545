#pragma once

// Engine heap and string helpers used by the object model. Null pointers are
// tolerated everywhere: the helpers then do nothing (or return 0).

#include <cstddef>
#include <cstdint>

void xMemInit();
void* xMalloc(std::size_t size);
void xFree(void* pointer);

std::size_t x_StrLen(const char* text);
// Copies up to max characters and a terminator (up to max + 1 bytes).
void x_StrCpyFromExt(char* destination, const char* source, std::size_t max);
void x_Memcpy(void* destination, const void* source, std::size_t count);
void xMemset(void* destination, int value, std::size_t count);
// Appends at most max characters and a terminator; returns the new length.
std::size_t x_StrnCat(char* destination, const char* source, std::size_t max);
bool assert_invalid_pointer(const void* pointer);
