// An application's own shared library whose initializer loses a block: the
// shipped LeakSanitizer suppressions must not hide it (it is allocated under the
// dynamic loader's _dl_init, as GLib's own quark block is).
namespace {

struct LosesABlock {
    LosesABlock() {
        auto* block = new int[16];
        block[0] = 7;
        asm volatile("" : : "r"(block) : "memory");
    }
} losesABlock;

}  // namespace

extern "C" __attribute__((visibility("default"))) int orvoProbeLeakyLoaded() {
    return 1;
}
