// ThreadSanitizer in the application, with the library built without it. Part of
// the published-value layer's ordering is made inside the shared library, where
// TSan cannot see it: the inline code tells TSan instead (ORVO_TSAN_HINTS). All of
// this compiles to nothing without TSan, and also where the library itself is
// built with it (ORVOPLAYBACK_BUILT_WITH_TSAN, in Export.hpp): there TSan sees
// the real atomics, and a hint would only hide a missing order. Internal.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "OrvoPlayback/Export.hpp"

#if defined(__SANITIZE_THREAD__)
#define ORVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVO_TSAN 1
#endif
#endif

#if defined(ORVO_TSAN) && !defined(ORVOPLAYBACK_BUILT_WITH_TSAN)
#define ORVO_TSAN_HINTS 1
#endif

#if defined(ORVO_TSAN_HINTS)
#include <sanitizer/tsan_interface.h>
#define ORVO_TSAN_ACQUIRE(addr) __tsan_acquire(const_cast<void*>(static_cast<const void*>(addr)))
#define ORVO_TSAN_RELEASE(addr) __tsan_release(const_cast<void*>(static_cast<const void*>(addr)))
#else
#define ORVO_TSAN_ACQUIRE(addr) static_cast<void>(0)
#define ORVO_TSAN_RELEASE(addr) static_cast<void>(0)
#endif

namespace OrvoPlayback::platform::detail {

#if defined(ORVO_TSAN_HINTS)
// The library may drop the last reference to a block made here, with a count
// change TSan does not see; the free then acquires the counts' words, which sit
// at the block's start in both standard libraries.
template <class T>
struct TsanSharedAllocator {
    using value_type = T;
    TsanSharedAllocator() noexcept = default;
    template <class U>
    TsanSharedAllocator(const TsanSharedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) noexcept {
        const auto* bytes = reinterpret_cast<const char*>(block);
        for (std::size_t i = 0; i < n * sizeof(T) && i < 64; i += 4)
            ORVO_TSAN_ACQUIRE(bytes + i);
        ::operator delete(block);
    }
    template <class U>
    friend bool operator==(const TsanSharedAllocator&, const TsanSharedAllocator<U>&) noexcept {
        return true;
    }
};

template <class T, class... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
    return std::allocate_shared<T>(TsanSharedAllocator<T>{}, std::forward<Args>(args)...);
}
#else
template <class T, class... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}
#endif

}  // namespace OrvoPlayback::platform::detail
