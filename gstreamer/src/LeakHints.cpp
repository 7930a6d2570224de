#include "LeakHints.hpp"

#include <glib.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// LeakSanitizer's and the sanitizer allocator's entry points, weak: null in a
// process without them, where nothing here runs.
extern "C" {
void __lsan_ignore_object(const void* block) __attribute__((weak));
int __sanitizer_get_ownership(const volatile void* pointer) __attribute__((weak));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer) __attribute__((weak));
}

namespace OrvoPlayback::GStreamer::detail {
namespace {

// GLib keeps its quarks in one array, made by its own initializer, and moves to a
// larger one once they outgrow it (libsoup's do, for an HTTP song), leaving the
// old one on purpose: readers may still hold it. Its only frames are GLib's
// initializer under the dynamic loader, which a suppression cannot tell from an
// application's own library initializer. So the array is found instead, through
// the one pointer to it in GLib's own data, and LeakSanitizer told to ignore it.
struct Search {
    const char* firstQuark;
    const void* array = nullptr;
};

int searchGlib(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libglib-2.0.so"))
        return 0;
    for (int i = 0; i < info->dlpi_phnum && !search.array; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W))
            continue;
        const auto begin = info->dlpi_addr + segment.p_vaddr;
        const auto end = begin + segment.p_memsz;
        for (auto at = (begin + sizeof(void*) - 1) & ~(sizeof(void*) - 1);
             at + sizeof(void*) <= end; at += sizeof(void*)) {
            const void* candidate = *reinterpret_cast<const void* const*>(at);
            // Only blocks of the allocator's are read, and only an array of at
            // least GLib's first size whose second entry is quark 1's name.
            if (!candidate || !__sanitizer_get_ownership(candidate) ||
                __sanitizer_get_allocated_size(candidate) < 2048 * sizeof(char*))
                continue;
            if (static_cast<const char* const*>(candidate)[1] == search.firstQuark) {
                search.array = candidate;
                break;
            }
        }
    }
    return search.array ? 1 : 0;
}

}  // namespace

void ignoreGlibsQuarkArray() {
    if (&__lsan_ignore_object == nullptr || &__sanitizer_get_ownership == nullptr ||
        &__sanitizer_get_allocated_size == nullptr)
        return;
    Search search{g_quark_to_string(1)};
    if (!search.firstQuark)
        return;
    dl_iterate_phdr(&searchGlib, &search);
    if (search.array)
        __lsan_ignore_object(search.array);
}

}  // namespace OrvoPlayback::GStreamer::detail
