// ThreadSanitizer hints that work in every build of the library, also in one built
// without it inside an application built with it. GStreamer hands its streaming
// threads their work through GLib's own queues and locks (futexes and atomics in
// code that is never instrumented), so ThreadSanitizer sees no order between the
// player's thread and a streaming thread. A thread that GLib's pool hands from one
// player to the next then looks unordered with the second player's construction.
// The runtime's entry points are weak: in a process without ThreadSanitizer they
// are null, and a hint costs the test of a pointer.
#pragma once

extern "C" {
void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));
}

namespace OrvoPlayback::GStreamer::detail {

inline void tsanAcquire(const void* address) noexcept {
    if (&__tsan_acquire != nullptr)
        __tsan_acquire(const_cast<void*>(address));
}

inline void tsanRelease(const void* address) noexcept {
    if (&__tsan_release != nullptr)
        __tsan_release(const_cast<void*>(address));
}

// Around every callback of a streaming thread into an engine: it sees all that was
// done before the engine's construction ended (released there), and the
// teardown, which acquires the engine once the streaming threads have stopped,
// sees all that the callback did.
class StreamingCall {
  public:
    explicit StreamingCall(const void* engine) noexcept : engine_(engine) { tsanAcquire(engine_); }
    ~StreamingCall() { tsanRelease(engine_); }
    StreamingCall(const StreamingCall&) = delete;
    StreamingCall& operator=(const StreamingCall&) = delete;

  private:
    const void* engine_;
};

}  // namespace OrvoPlayback::GStreamer::detail
