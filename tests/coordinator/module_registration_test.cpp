// The library's entry in the container's module list, and its version data.
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <typeindex>

#include "CoordinatorSupport.hpp"
#include "OrvoPlayback/DependencyInjection.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

namespace DI = DependencyInjection;

TEST(ModuleRegistration, GetRegistersTheCoordinatorOnEveryCallAndMakesNothing) {
    const auto modules = DI::modules();
    const auto entry = std::find_if(modules.begin(), modules.end(), [](const DI::ModuleEntry& m) {
        return m.name == "OrvoPlayback.Module";
    });
    ASSERT_NE(entry, modules.end()) << "listed when the library is loaded";
    ASSERT_NE(entry->get, nullptr);

    auto& container = DI::Container::shared();
    const std::type_index contract(typeid(PlaybackContract));
    // Of a fresh process: a repeated run (--gtest_repeat) finds the coordinator
    // that the run before it resolved.
    if (container.hasInstance(contract))
        GTEST_SKIP() << "the process's container has made a coordinator already";
    const auto before = container.registrations().size();

    entry->get();
    entry->get();

    // The contract's registrations; each get() also registers the Transport side
    // (transport_capabilities_test.cpp).
    std::vector<DI::Container::Registration> registrations;
    const auto all = container.registrations();
    std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                 std::back_inserter(registrations),
                 [&](const DI::Container::Registration& r) { return r.contract == contract; });
    ASSERT_EQ(registrations.size(), 2u);
    for (const auto& registration : registrations) {
        EXPECT_EQ(registration.implementationName, "OrvoPlayback::Playback");
        EXPECT_TRUE(registration.implementationName.ends_with("Playback"));
        EXPECT_NE(registration.implementation, contract);
    }
    EXPECT_EQ(registrations[0].implementation, registrations[1].implementation);
    EXPECT_FALSE(container.hasInstance(contract)) << "get() made a coordinator";

    // What the container makes from the registration starts in its initial state.
    const auto playback = DI::resolve<PlaybackContract>();
    ASSERT_TRUE(playback);
    EXPECT_TRUE(container.hasInstance(contract));
    EXPECT_EQ(playback->playbackState(), PlayerState::noSong);
    EXPECT_FALSE(playback->currentItem().has_value());
    Recorder<PlayerState> states(playback->playbackStatePublisher());
    playback->registerSession(ServiceType::spotify);  // no player types yet
    EXPECT_EQ(states.values(), (States{PlayerState::noSong, PlayerState::noSong}));
}

TEST(VersionData, NumberAndTextAreExportedWithCLinkage) {
    EXPECT_EQ(OrvoPlaybackVersionNumber, 1.0);
    const char* text = reinterpret_cast<const char*>(OrvoPlaybackVersionString);
    EXPECT_EQ(std::strlen(text), 49u);
    EXPECT_STREQ(text, "@(#)PROGRAM:OrvoPlayback  PROJECT:OrvoPlayback-1\n");
    // Found under their plain names, as C symbols are.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "OrvoPlaybackVersionNumber"),
              static_cast<const void*>(&OrvoPlaybackVersionNumber));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "OrvoPlaybackVersionString"),
              static_cast<const void*>(OrvoPlaybackVersionString));
}

TEST(VersionData, MacrosFollowTheProjectVersion) {
    // The build passes the project's version in; the macros are generated from it.
    EXPECT_STREQ(ORVOPLAYBACK_VERSION_STRING, ORVOPLAYBACK_TEST_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(ORVOPLAYBACK_VERSION_MAJOR) + "." +
                  std::to_string(ORVOPLAYBACK_VERSION_MINOR) + "." +
                  std::to_string(ORVOPLAYBACK_VERSION_PATCH),
              ORVOPLAYBACK_VERSION_STRING);
    // Usable by the preprocessor, which is what the macros are for.
#if ORVOPLAYBACK_VERSION_MAJOR < 1
    ADD_FAILURE() << "the major version reads below 1";
#endif
    // The C symbol keeps its own form; it agrees on the major version.
    EXPECT_EQ(static_cast<int>(OrvoPlaybackVersionNumber), ORVOPLAYBACK_VERSION_MAJOR);
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
