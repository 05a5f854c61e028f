// operator new and delete for the daemon alone, over malloc and free, so that it needs no C++
// run-time library. The daemon allocates only with new (std::nothrow) and checks for null, so
// the throwing forms are never called; they abort rather than throw, built without exceptions.
#include <cstdlib>
#include <new>

namespace std { // NOLINT(cert-dcl58-cpp): the run-time library that would define it is not linked
// The tag that the daemon's allocations pass; the run-time library would otherwise supply it.
const nothrow_t nothrow{};
} // namespace std

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}

void* operator new(std::size_t size) {
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) std::abort();
    return p;
}

void* operator new[](std::size_t size) {
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) std::abort();
    return p;
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
