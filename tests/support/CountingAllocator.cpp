/*
 * Replaces the global operator new and delete so that tests can count heap blocks and bytes. Each
 * form goes through allocate, tryAllocate or release, which call the C allocator and update
 * process-wide atomics; allocations also raise a count private to their thread. The functions in
 * TestSupport read these counters and switch counting on or off. Updates are relaxed, so figures
 * read while other threads allocate need not match one another. A block allocated with counting
 * off but freed with it on lowers the live figures without having raised them.
 */
#include "CountingAllocator.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> allocated{0};
std::atomic<std::uint64_t> freed{0};
std::atomic<std::int64_t> bytesAlive{0};
std::atomic<std::int64_t> blocksAlive{0};
std::atomic<bool> countingOn{true};
// Constant-initialised, so reading it from operator new needs no set-up.
thread_local std::uint64_t allocatedOnThisThread = 0;

void* counted(void* p) noexcept {
    if (!p || !countingOn.load(std::memory_order_relaxed))
        return p;
    allocated.fetch_add(1, std::memory_order_relaxed);
    blocksAlive.fetch_add(1, std::memory_order_relaxed);
    // Adds the usable size, which can exceed the request, because release() can ask for the same
    // figure again and take off exactly what was added.
    bytesAlive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
    ++allocatedOnThisThread;
    return p;
}

void* tryAllocate(std::size_t size) noexcept {
    // malloc(0) may return null, which the throwing forms would report as out of memory, so a zero
    // size asks for one byte.
    return counted(std::malloc(size ? size : 1));
}

void* tryAllocate(std::size_t size, std::align_val_t alignment) noexcept {
    const auto a = static_cast<std::size_t>(alignment);
    // Rounds up to a multiple of the alignment for aligned_alloc: 40 bytes at alignment 32 become
    // (40 + 31) / 32 * 32 = 64. A zero size stays zero here and becomes one full alignment below.
    const std::size_t rounded = (size + a - 1) / a * a;
    return counted(std::aligned_alloc(a, rounded ? rounded : a));
}

void* allocate(std::size_t size) {
    if (void* p = tryAllocate(size))
        return p;
    throw std::bad_alloc();
}

void* allocate(std::size_t size, std::align_val_t alignment) {
    if (void* p = tryAllocate(size, alignment))
        return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    if (!p)
        return;
    if (!countingOn.load(std::memory_order_relaxed)) {
        std::free(p);
        return;
    }
    freed.fetch_add(1, std::memory_order_relaxed);
    blocksAlive.fetch_sub(1, std::memory_order_relaxed);
    // The size has to be read before free, after which p may no longer be passed to
    // malloc_usable_size.
    bytesAlive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace OrvoPlayback::TestSupport {

std::uint64_t allocations() noexcept {
    return allocated.load(std::memory_order_relaxed);
}
std::uint64_t deallocations() noexcept {
    return freed.load(std::memory_order_relaxed);
}
std::int64_t liveBytes() noexcept {
    return bytesAlive.load(std::memory_order_relaxed);
}
std::int64_t liveBlocks() noexcept {
    return blocksAlive.load(std::memory_order_relaxed);
}

void setCounting(bool on) noexcept {
    countingOn.store(on, std::memory_order_relaxed);
}
bool counting() noexcept {
    return countingOn.load(std::memory_order_relaxed);
}

bool countingAllocatorInForce() noexcept {
    // Uses this thread's own count so that allocations on other threads cannot make the answer
    // true. The answer is also false while counting is switched off.
    const auto before = allocatedOnThisThread;
    ::operator delete(::operator new(16));  // a direct call: never elided
    return allocatedOnThisThread != before;
}

ThreadAllocationCount::ThreadAllocationCount() noexcept : start_(allocatedOnThisThread) {}

// The first call fixes the result and later calls repeat it. It must run on the thread that built
// the object, since both readings come from the calling thread's counter.
std::uint64_t ThreadAllocationCount::stop() noexcept {
    if (!stopped_) {
        end_ = allocatedOnThisThread;
        stopped_ = true;
    }
    return end_ - start_;
}

}  // namespace OrvoPlayback::TestSupport

// Every form of the global allocation and deallocation functions, so that no
// block escapes the count or is freed by another allocator.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return tryAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return tryAllocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return tryAllocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return tryAllocate(size, alignment);
}

void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
// The sized forms ignore the size, as release() asks the allocator for it.
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
