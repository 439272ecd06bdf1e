#pragma once
// Memory for secrets: wiped before it is given back, so key files and their hex
// text leave nothing behind, not even the blocks a growing vector abandons.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tamsel::base {

// Overwrites memory in a way the compiler cannot drop.
void secure_zero(void* p, std::size_t n) noexcept;

template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_zero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

// A vector has no inline buffer, so every byte it ever held passes through the wiping allocator.
using SecretBuffer = std::vector<char, ZeroingAllocator<char>>;
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

}  // namespace tamsel::base
