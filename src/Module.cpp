#include <any>
#include <typeindex>

#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/Transport.hpp"
#include "OrvoPlayback/Version.hpp"
#include "Playback.hpp"

extern "C" {
const double OrvoPlaybackVersionNumber = 1.0;
const unsigned char OrvoPlaybackVersionString[] =
    "@(#)PROGRAM:OrvoPlayback  PROJECT:OrvoPlayback-1\n";
}

namespace OrvoPlayback {
namespace {

// The container's entry into the library. Internal: the container finds it in its
// module list under "OrvoPlayback.Module".
class Module final : public DependencyInjection::ModuleContract {
  public:
    static void get() {
        const std::any key = std::type_index(typeid(PlaybackContract));
        DependencyInjection::global(
            key,
            DependencyInjection::Implementation::of<PlaybackContract, Playback, &Playback::make>());
        // The same coordinator as the contract's shared instance, seen as its
        // Transport: made from that one, never a second.
        const std::any transportKey = std::type_index(typeid(Transport));
        DependencyInjection::global(
            transportKey,
            DependencyInjection::Implementation::factory<Transport>(&sharedTransport));
    }

  private:
    static std::shared_ptr<Transport> sharedTransport() {
        return transportOf(DependencyInjection::resolve<PlaybackContract>());
    }
};

const DependencyInjection::ModuleRegistration<Module> listed{"OrvoPlayback.Module"};

}  // namespace

// The contract's key function, beside the registration on purpose: its type
// information is defined here, so an application that resolves the contract
// links this object file from the static library too, and the registration with
// it, with no whole-archive flag.
PlaybackContract::~PlaybackContract() = default;
}  // namespace OrvoPlayback
