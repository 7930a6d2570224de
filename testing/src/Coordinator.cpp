/*
 * Builds a coordinator from the shared container, first loading the modules if PlaybackContract is
 * not registered, so an existing registration is used as it stands.
 */
#include "OrvoPlayback/Testing/Coordinator.hpp"

#include <typeindex>

#include "OrvoPlayback/DependencyInjection.hpp"

namespace OrvoPlayback::Testing {

std::shared_ptr<PlaybackContract> makeCoordinator() {
    auto& container = DependencyInjection::Container::shared();
    if (!container.isRegistered(std::type_index(typeid(PlaybackContract))))
        DependencyInjection::loadModules();
    return container.instantiate<PlaybackContract>();
}

}  // namespace OrvoPlayback::Testing
