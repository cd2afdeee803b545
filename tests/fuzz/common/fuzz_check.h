#pragma once

// Shared by the fuzz targets: a check that stops the run with the failed
// condition (libFuzzer then keeps the input), and a reader that hands the
// input out piece by piece.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#define FUZZ_CHECK(cond)                                                                         \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond);   \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace fuzz {

// Takes bytes from the front of the input; past the end every read gives 0.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    bool empty() const { return pos_ >= size_; }
    std::size_t left() const { return size_ - pos_; }
    // Up to n bytes (fewer at the end of the input).
    std::span<const std::uint8_t> take(std::size_t n)
    {
        const std::size_t k = n < left() ? n : left();
        std::span<const std::uint8_t> out(data_ + pos_, k);
        pos_ += k;
        return out;
    }
    std::span<const std::uint8_t> rest() { return take(left()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace fuzz
