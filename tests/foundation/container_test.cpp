// The dependency container, on a small contract of the tests' own, and its
// module list.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"

namespace containertest {

class Greeter {
  public:
    virtual ~Greeter() = default;
    virtual std::string greet() const = 0;
};

// Constructions per implementation, counted across threads.
template <class Tag>
struct Counted {
    static inline std::atomic<int> made{0};
    Counted() { ++made; }
};

class EnglishGreeter : public Greeter, Counted<EnglishGreeter> {
  public:
    std::string greet() const override { return "hello"; }
};

class FrenchGreeter : public Greeter, Counted<FrenchGreeter> {
  public:
    std::string greet() const override { return "bonjour"; }
};

class Clock {
  public:
    virtual ~Clock() = default;
};
class SystemClock : public Clock {};

}  // namespace containertest

using DependencyInjection::Container;
using DependencyInjection::Implementation;
using DependencyInjection::ResolutionError;
using namespace containertest;

namespace {

const std::any kGreeterKey = std::type_index(typeid(Greeter));

class ContainerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Counted<EnglishGreeter>::made = 0;
        Counted<FrenchGreeter>::made = 0;
    }
    Container container;
};

}  // namespace

TEST_F(ContainerTest, ResolveBeforeRegistrationThrowsNamingTheContract) {
    EXPECT_FALSE(container.isRegistered(typeid(Greeter)));
    try {
        container.resolve<Greeter>();
        FAIL() << "no ResolutionError";
    } catch (const ResolutionError& error) {
        EXPECT_NE(std::string(error.what()).find("containertest::Greeter"), std::string::npos)
            << error.what();
    }
    EXPECT_THROW(container.instantiate<Greeter>(), ResolutionError);
    EXPECT_EQ(Counted<EnglishGreeter>::made, 0);
}

// An empty container almost always means the modules were never run: the message
// says which call is missing. With other contracts registered it does not.
TEST_F(ContainerTest, ResolutionErrorNamesLoadModulesOnlyWhenNothingIsRegistered) {
    const auto messageOf = [&](auto request) {
        try {
            request();
        } catch (const ResolutionError& error) {
            return std::string(error.what());
        }
        ADD_FAILURE() << "no ResolutionError";
        return std::string();
    };
    const auto resolveGreeter = [&] { container.resolve<Greeter>(); };
    const auto instantiateGreeter = [&] { container.instantiate<Greeter>(); };

    for (const auto& message : {messageOf(resolveGreeter), messageOf(instantiateGreeter)}) {
        EXPECT_NE(message.find("containertest::Greeter"), std::string::npos) << message;
        EXPECT_NE(message.find("loadModules()"), std::string::npos) << message;
    }

    container.global(std::type_index(typeid(Clock)), Implementation::of<Clock, SystemClock>());
    for (const auto& message : {messageOf(resolveGreeter), messageOf(instantiateGreeter)}) {
        EXPECT_NE(message.find("containertest::Greeter"), std::string::npos) << message;
        EXPECT_EQ(message.find("loadModules"), std::string::npos) << message;
    }
}

TEST_F(ContainerTest, AnswersWithOneSharedInstanceMadeOnFirstRequest) {
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    EXPECT_TRUE(container.isRegistered(typeid(Greeter)));
    EXPECT_FALSE(container.hasInstance(typeid(Greeter)));
    EXPECT_EQ(Counted<EnglishGreeter>::made, 0) << "registering makes nothing";

    auto first = container.resolve<Greeter>();
    auto second = container.resolve<Greeter>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->greet(), "hello");
    EXPECT_TRUE(container.hasInstance(typeid(Greeter)));
    EXPECT_EQ(Counted<EnglishGreeter>::made, 1);
}

TEST_F(ContainerTest, TheSameRegistrationTwiceKeepsTheInstance) {
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    auto before = container.resolve<Greeter>();
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    auto after = container.resolve<Greeter>();
    EXPECT_EQ(before, after);
    EXPECT_EQ(Counted<EnglishGreeter>::made, 1);
}

TEST_F(ContainerTest, ADifferentImplementationUnderTheSameKeyReplacesItForLaterRequests) {
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    auto english = container.resolve<Greeter>();
    std::weak_ptr<Greeter> watch = english;

    container.global(kGreeterKey, Implementation::of<Greeter, FrenchGreeter>());
    EXPECT_FALSE(container.hasInstance(typeid(Greeter)));
    auto french = container.resolve<Greeter>();
    EXPECT_EQ(french->greet(), "bonjour");
    EXPECT_EQ(container.resolve<Greeter>(), french);
    EXPECT_EQ(Counted<FrenchGreeter>::made, 1);

    // The instance handed out earlier lives on with its holder alone.
    EXPECT_EQ(english->greet(), "hello");
    english.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(ContainerTest, RefusesAKeyThatIsNotAContractsTypeIndex) {
    const std::any badKeys[] = {
        std::any(),
        std::any(42),
        std::any(std::string("containertest::Greeter")),
        std::any(&typeid(Greeter)),
    };
    for (const auto& key : badKeys) {
        SCOPED_TRACE(key.type().name());
        EXPECT_THROW(container.global(key, Implementation::of<Greeter, EnglishGreeter>()),
                     std::invalid_argument);
    }
    EXPECT_FALSE(container.isRegistered(typeid(Greeter)));
    EXPECT_TRUE(container.registrations().empty());
}

TEST_F(ContainerTest, RefusesAnImplementationOfAnotherContract) {
    EXPECT_THROW(container.global(kGreeterKey, Implementation::of<Clock, SystemClock>()),
                 std::invalid_argument);
    EXPECT_FALSE(container.isRegistered(typeid(Greeter)));
    EXPECT_FALSE(container.isRegistered(typeid(Clock)));
    EXPECT_TRUE(container.registrations().empty());
}

namespace {

// Asks the container for its own contract while being made.
Container* selfResolvingContainer = nullptr;
bool resolveSelf = true;

class Recursive {
  public:
    virtual ~Recursive() = default;
};
class SelfResolving : public Recursive {
  public:
    SelfResolving() {
        if (resolveSelf)
            selfResolvingContainer->resolve<Recursive>();
    }
};

}  // namespace

TEST_F(ContainerTest, AConstructorResolvingItsOwnContractThrowsInsteadOfDeadlocking) {
    selfResolvingContainer = &container;
    resolveSelf = true;
    container.global(std::type_index(typeid(Recursive)),
                     Implementation::of<Recursive, SelfResolving>());
    EXPECT_THROW(container.resolve<Recursive>(), std::logic_error);
    EXPECT_FALSE(container.hasInstance(typeid(Recursive)));

    // The failed attempt left nothing half made: a later request succeeds.
    resolveSelf = false;
    auto instance = container.resolve<Recursive>();
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(container.resolve<Recursive>(), instance);
}

namespace {

bool failConstruction = true;

class Fragile {
  public:
    virtual ~Fragile() = default;
};
class FailsOnce : public Fragile {
  public:
    FailsOnce() {
        if (failConstruction)
            throw std::runtime_error("not yet");
    }
};

}  // namespace

TEST_F(ContainerTest, AThrowingConstructorLeavesTheContractResolvableLater) {
    failConstruction = true;
    container.global(std::type_index(typeid(Fragile)), Implementation::of<Fragile, FailsOnce>());
    EXPECT_THROW(container.resolve<Fragile>(), std::runtime_error);
    EXPECT_FALSE(container.hasInstance(typeid(Fragile)));
    failConstruction = false;
    EXPECT_NE(container.resolve<Fragile>(), nullptr);
}

TEST_F(ContainerTest, InstantiateGivesAFreshInstanceEveryCall) {
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    auto shared = container.resolve<Greeter>();
    auto one = container.instantiate<Greeter>();
    auto two = container.instantiate<Greeter>();
    EXPECT_NE(one, two);
    EXPECT_NE(one, shared);
    EXPECT_NE(two, shared);
    EXPECT_EQ(one->greet(), "hello");
    EXPECT_EQ(Counted<EnglishGreeter>::made, 3);
    EXPECT_EQ(container.resolve<Greeter>(), shared) << "the shared instance is untouched";
}

TEST_F(ContainerTest, InstantiateDoesNotMakeTheSharedInstance) {
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    auto fresh = container.instantiate<Greeter>();
    EXPECT_FALSE(container.hasInstance(typeid(Greeter)));
    EXPECT_NE(container.resolve<Greeter>(), fresh);
}

TEST_F(ContainerTest, RegistrationsRecordEveryGlobalCallInOrder) {
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    container.global(std::type_index(typeid(Clock)), Implementation::of<Clock, SystemClock>());
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    container.global(kGreeterKey, Implementation::of<Greeter, FrenchGreeter>());

    const auto registrations = container.registrations();
    ASSERT_EQ(registrations.size(), 4u);
    const std::type_index contracts[] = {typeid(Greeter), typeid(Clock), typeid(Greeter),
                                         typeid(Greeter)};
    const std::type_index implementations[] = {typeid(EnglishGreeter), typeid(SystemClock),
                                               typeid(EnglishGreeter), typeid(FrenchGreeter)};
    const char* names[] = {"containertest::EnglishGreeter", "containertest::SystemClock",
                           "containertest::EnglishGreeter", "containertest::FrenchGreeter"};
    for (std::size_t i = 0; i < registrations.size(); ++i) {
        EXPECT_EQ(registrations[i].contract, contracts[i]) << i;
        EXPECT_EQ(registrations[i].implementation, implementations[i]) << i;
        EXPECT_EQ(registrations[i].implementationName, names[i]) << i;
    }
}

namespace {

struct Slow : Greeter {
    Slow() {
        ++made;
        // Let the other requests pile up while this one is being made.
        while (arrived.load() < kThreads)
            std::this_thread::yield();
        for (int i = 0; i < 100; ++i)
            std::this_thread::yield();
    }
    std::string greet() const override { return "slow"; }
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> arrived{0};
    static constexpr int kThreads = 8;
};

}  // namespace

TEST(ContainerThreads, ConcurrentFirstRequestsMakeExactlyOne) {
    for (int round = 0; round < 10; ++round) {
        Slow::made = 0;
        Slow::arrived = 0;
        Container container;
        container.global(kGreeterKey, Implementation::of<Greeter, Slow>());
        std::vector<std::shared_ptr<Greeter>> got(Slow::kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Slow::kThreads; ++t)
            threads.emplace_back([&, t] {
                ++Slow::arrived;
                got[static_cast<std::size_t>(t)] = container.resolve<Greeter>();
            });
        for (auto& t : threads)
            t.join();

        EXPECT_EQ(Slow::made.load(), 1) << "round " << round;
        for (const auto& g : got)
            EXPECT_EQ(g, got.front());
        ASSERT_NE(got.front(), nullptr);
    }
}

namespace {

// Two halves of a dependency cycle: each constructor waits until both have begun,
// then asks for the other.
Container* cycleContainer = nullptr;
std::atomic<int> cycleStarted{0};

class Left {
  public:
    virtual ~Left() = default;
};
class Right {
  public:
    virtual ~Right() = default;
};
void meetTheOtherHalf() {
    ++cycleStarted;  // a retry after the first report passes straight on
    while (cycleStarted.load() < 2)
        std::this_thread::yield();
}
class LeftNeedsRight : public Left {
  public:
    LeftNeedsRight() {
        meetTheOtherHalf();
        cycleContainer->resolve<Right>();
    }
};
class RightNeedsLeft : public Right {
  public:
    RightNeedsLeft() {
        meetTheOtherHalf();
        cycleContainer->resolve<Left>();
    }
};

}  // namespace

TEST(ContainerThreads, ACycleStartedFromTwoThreadsIsReportedOnBothInsteadOfHanging) {
    for (int round = 0; round < 20; ++round) {
        Container container;
        cycleContainer = &container;
        cycleStarted = 0;
        container.global(std::type_index(typeid(Left)), Implementation::of<Left, LeftNeedsRight>());
        container.global(std::type_index(typeid(Right)),
                         Implementation::of<Right, RightNeedsLeft>());
        std::atomic<int> reported{0};
        auto resolveExpectingCycle = [&](auto resolve) {
            try {
                resolve();
            } catch (const std::logic_error&) {
                ++reported;
            }
        };
        std::thread left([&] { resolveExpectingCycle([&] { container.resolve<Left>(); }); });
        std::thread right([&] { resolveExpectingCycle([&] { container.resolve<Right>(); }); });
        left.join();
        right.join();
        EXPECT_EQ(reported.load(), 2) << "round " << round;
        EXPECT_FALSE(container.hasInstance(typeid(Left)));
        EXPECT_FALSE(container.hasInstance(typeid(Right)));
    }
}

// --- The process's container and module list ---------------------------------------

namespace containertest {

class SharedService {
  public:
    virtual ~SharedService() = default;
};
class SharedServiceImpl : public SharedService {};

std::vector<std::string>& moduleLog() {
    static std::vector<std::string> log;
    return log;
}

class ListedModule : public DependencyInjection::ModuleContract {
  public:
    static void get() { moduleLog().push_back("ListedModule"); }
};

// Listed when this binary is loaded, as a library lists its module.
const DependencyInjection::ModuleRegistration<ListedModule> listed{"FoundationTests.ListedModule"};

void firstModule() {
    moduleLog().push_back("first");
}
void secondModule() {
    moduleLog().push_back("second");
}

}  // namespace containertest

namespace {

std::vector<std::string> moduleNames() {
    std::vector<std::string> names;
    for (const auto& entry : DependencyInjection::modules())
        names.push_back(entry.name);
    return names;
}

}  // namespace

TEST(ContainerModules, TheLibraryListsItsModuleWhenLoaded) {
    const auto names = moduleNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "OrvoPlayback.Module"), 1)
        << ::testing::PrintToString(names);
}

TEST(ContainerModules, ModuleRegistrationListsAModule) {
    const auto entries = DependencyInjection::modules();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const auto& e) { return e.name == "FoundationTests.ListedModule"; });
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->get, &ListedModule::get);
}

TEST(ContainerModules, LoadModulesRunsEveryListedGetInOrder) {
    DependencyInjection::addModule("FoundationTests.First", &firstModule);
    DependencyInjection::addModule("FoundationTests.Second", &secondModule);
    const auto names = moduleNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "FoundationTests.First");
    EXPECT_EQ(names.back(), "FoundationTests.Second");

    moduleLog().clear();
    DependencyInjection::loadModules();

    // ListedModule was listed at load time, before the two added here, which come last.
    const auto& log = moduleLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "ListedModule");
    EXPECT_EQ(std::count(log.begin(), log.end(), "ListedModule"), 1);
    EXPECT_EQ(log[log.size() - 2], "first");
    EXPECT_EQ(log.back(), "second");
    EXPECT_TRUE(Container::shared().isRegistered(typeid(OrvoPlayback::PlaybackContract)))
        << "the library's module ran too";
}

TEST(ContainerShared, FreeFunctionsUseTheProcessContainer) {
    const auto before = Container::shared().registrations().size();
    DependencyInjection::global(std::type_index(typeid(SharedService)),
                                Implementation::of<SharedService, SharedServiceImpl>());
    const auto registrations = Container::shared().registrations();
    ASSERT_EQ(registrations.size(), before + 1);
    EXPECT_EQ(registrations.back().contract, std::type_index(typeid(SharedService)));
    EXPECT_EQ(registrations.back().implementation, std::type_index(typeid(SharedServiceImpl)));

    auto instance = DependencyInjection::resolve<SharedService>();
    ASSERT_NE(instance, nullptr);
    EXPECT_NE(dynamic_cast<SharedServiceImpl*>(instance.get()), nullptr);
    EXPECT_EQ(DependencyInjection::resolve<SharedService>(), instance);
    EXPECT_EQ(&Container::shared(), &Container::shared());
}
