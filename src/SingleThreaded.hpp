// Whether the process has only ever had one thread. Internal.
#pragma once

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

namespace OrvoPlayback::detail {

// True while no second thread has started (glibc clears the flag when one
// starts, and never sets it again): an atomic step that only guards against
// another thread may then be made plainly, as libstdc++ makes its reference
// counts. False where the C library does not tell.
inline bool processIsSingleThreaded() noexcept {
#if __has_include(<sys/single_threaded.h>)
    return __libc_single_threaded != 0;
#else
    return false;
#endif
}

}  // namespace OrvoPlayback::detail
