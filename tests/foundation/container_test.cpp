// The dependency container, on a small contract of the tests' own, and its
// module list.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"

namespace containertest {

// Tests a dependency container through small contracts and implementations of its own: shared
// instances made on first request, fresh ones, instances and factories handed over, failures,
// cycles and concurrent requests. Implementations count their constructions or misbehave under a
// file-level flag, so a test can tell what the container made and when. The fixture gives a test
// its own container and resets the two greeter counters; a test that relies on a flag or on
// another counter sets it before resolving. The tests at the end use the process-wide container
// and module list, which other tests also write to, so they compare growth, positions and counts
// of entries instead of whole contents.
class Greeter {
  public:
    virtual ~Greeter() = default;
    virtual std::string greet() const = 0;
};

// Constructions per implementation, counted across threads.
template <class Tag>
struct Counted {
    // A static of a template: Counted<EnglishGreeter> and Counted<FrenchGreeter> are separate
    // classes with separate counters, so making one greeter never shows in the other's count.
    static inline std::atomic<int> made{0};
    Counted() { ++made; }
};

// The greeter passes itself as the tag, and the base constructor does the counting, so the class
// needs no constructor of its own. Tests read the counter through Counted<EnglishGreeter>, since
// the base is private here.
class EnglishGreeter : public Greeter, Counted<EnglishGreeter> {
  public:
    std::string greet() const override { return "hello"; }
};

class FrenchGreeter : public Greeter, Counted<FrenchGreeter> {
  public:
    std::string greet() const override { return "bonjour"; }
};

// Made only by make(), which gives every instance a deleter of its own.
class EndingGreeter : public Greeter {
  public:
    static inline int made = 0;
    static inline int ended = 0;
    // The deleter belongs to the shared_ptr returned here. `ended` therefore rises only if the
    // container passes on this very ownership; a new shared_ptr around the raw pointer would
    // delete the object without counting it. The counters are plain ints, which is enough because
    // one single-threaded test uses them.
    static std::shared_ptr<EndingGreeter> make() {
        ++made;
        return std::shared_ptr<EndingGreeter>(new EndingGreeter, [](EndingGreeter* greeter) {
            ++ended;
            delete greeter;
        });
    }
    std::string greet() const override { return "hi"; }

  private:
    // Private, so std::make_shared or other outside code cannot construct one and bypass the
    // counting deleter.
    EndingGreeter() = default;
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

// A key travels as a std::any that must hold a std::type_index by value;
// RefusesAKeyThatIsNotAContractsTypeIndex shows what is turned away, a pointer to the type_info
// included.
const std::any kGreeterKey = std::type_index(typeid(Greeter));

class ContainerTest : public ::testing::Test {
  protected:
    // The counters are statics that outlive a test, while `container` is new for each one. Without
    // the reset, exact counts would depend on which tests ran earlier in the process.
    void SetUp() override {
        Counted<EnglishGreeter>::made = 0;
        Counted<FrenchGreeter>::made = 0;
    }
    Container container;
};

}  // namespace

TEST_F(ContainerTest, ResolveBeforeRegistrationThrowsNamingTheContract) {
    EXPECT_FALSE(container.isRegistered(typeid(Greeter)));
    // Caught by hand instead of with EXPECT_THROW, because the message is checked as well.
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
    // Runs a request that is expected to fail and returns its message. ADD_FAILURE is used because
    // FAIL() contains a bare return, which a lambda returning a string cannot have; the empty
    // string then makes the searches for the contract's name fail too.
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

    // Registering an unrelated contract is enough to drop the hint: the same two requests still
    // fail, as Greeter is still missing, but the container is no longer empty.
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
    // Same contract and same implementation, so this is not a replacement: the instance already
    // made stays, and the count remains 1 after the second resolve.
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    auto after = container.resolve<Greeter>();
    EXPECT_EQ(before, after);
    EXPECT_EQ(Counted<EnglishGreeter>::made, 1);
}

TEST_F(ContainerTest, AnImplementationWithAMakeOfItsOwnIsMadeByItAndKeptWhenRegisteredAgain) {
    EndingGreeter::made = EndingGreeter::ended = 0;
    // Builds a new Implementation at each call, so the container has to recognise a repeated
    // registration by what it describes, not by being handed the same object.
    const auto registration = [] {
        return Implementation::of<Greeter, EndingGreeter, &EndingGreeter::make>();
    };
    {
        Container local;
        local.global(kGreeterKey, registration());
        EXPECT_EQ(EndingGreeter::made, 0) << "registering makes nothing";
        const auto shared = local.resolve<Greeter>();
        local.global(kGreeterKey, registration());
        EXPECT_EQ(local.resolve<Greeter>(), shared) << "registered again, the instance is kept";
        EXPECT_EQ(shared->greet(), "hi");
        EXPECT_EQ(local.registrations().back().implementationName, "containertest::EndingGreeter");

        auto fresh = local.instantiate<Greeter>();
        EXPECT_NE(fresh, shared);
        // One for the shared instance and one for `fresh`; the repeated registration in between
        // made nothing.
        EXPECT_EQ(EndingGreeter::made, 2);
        fresh.reset();
        EXPECT_EQ(EndingGreeter::ended, 1) << "not ended by its own deleter";
    }
    // `shared` and the container both held the first instance, so its deleter ran only when the
    // block ended: 1 from `fresh`, now 2.
    EXPECT_EQ(EndingGreeter::ended, 2);
}

TEST_F(ContainerTest, ADifferentImplementationUnderTheSameKeyReplacesItForLaterRequests) {
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    auto english = container.resolve<Greeter>();
    // Detects whether the container still holds the replaced instance. Once `english` is reset,
    // the watch expires only if no other owner is left.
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
    // In order: an empty any, an unrelated type, the contract's name as a string, and a pointer to
    // its type_info. The last two do identify Greeter, yet are refused because the held type must
    // be std::type_index itself.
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
    // A refused call must leave no trace, neither a usable registration nor an entry in the
    // recorded list.
    EXPECT_FALSE(container.isRegistered(typeid(Greeter)));
    EXPECT_TRUE(container.registrations().empty());
}

TEST_F(ContainerTest, RefusesAnImplementationOfAnotherContract) {
    EXPECT_THROW(container.global(kGreeterKey, Implementation::of<Clock, SystemClock>()),
                 std::invalid_argument);
    // The key and the implementation name different contracts, and the refusal must register
    // neither of them.
    EXPECT_FALSE(container.isRegistered(typeid(Greeter)));
    EXPECT_FALSE(container.isRegistered(typeid(Clock)));
    EXPECT_TRUE(container.registrations().empty());
}

namespace {

// Asks the container for its own contract while being made.
Container* selfResolvingContainer = nullptr;
// Lets the same class first run into the cycle and then be made normally, without registering
// anything again, which would hide leftovers of the failed attempt.
bool resolveSelf = true;

class Recursive {
  public:
    virtual ~Recursive() = default;
};
class SelfResolving : public Recursive {
  public:
    // Takes no arguments, so it reaches the container through the file-level pointer, which must
    // be set before the contract is resolved. The nested resolve runs on the same thread while the
    // outer one is still making this object.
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
    // The inner request would wait for an object that its own thread is still constructing, so it
    // has to throw. The exception passes out through the constructor and reaches this caller as a
    // std::logic_error.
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
// Throws on every construction while failConstruction is set, not just on the first; the test
// decides when it stops by clearing the flag.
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
    // EXPECT_THROW also accepts derived types. AFailureToMakeIsTheResolutionErrorOfTheContract
    // expects a throwing constructor to surface as a ResolutionError with the cause nested, so the
    // two tests together need ResolutionError to be a std::runtime_error.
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
    // One shared instance plus `one` and `two` makes 3.
    EXPECT_EQ(Counted<EnglishGreeter>::made, 3);
    EXPECT_EQ(container.resolve<Greeter>(), shared) << "the shared instance is untouched";
}

TEST_F(ContainerTest, InstantiateDoesNotMakeTheSharedInstance) {
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    auto fresh = container.instantiate<Greeter>();
    EXPECT_FALSE(container.hasInstance(typeid(Greeter)));
    // `fresh` is still held here, so its address cannot be reused and unequal pointers prove that
    // resolve made another object.
    EXPECT_NE(container.resolve<Greeter>(), fresh);
}

// The list is a log of calls, not a view of the current state: four calls on two keys give four
// entries, with the repeated registration and the replaced one both kept.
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
    // Spins until eight threads have announced themselves, so this class may be constructed only
    // where kThreads threads raise `arrived`; anywhere else it would never return. `made` is
    // atomic because a container that wrongly made several would run this constructor on several
    // threads at once.
    Slow() {
        ++made;
        // Let the other requests pile up while this one is being made.
        while (arrived.load() < kThreads)
            std::this_thread::yield();
        // A thread raises `arrived` just before it calls resolve, so reaching eight does not mean
        // that all are inside the container yet. The extra yields give the late ones time to get
        // there while the instance is still unfinished.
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
    // Even rounds use the constructor and odd ones the factory, ten of each, since both ways must
    // make a single instance under contention.
    const Implementation ways[] = {
        Implementation::of<Greeter, Slow>(),
        Implementation::factory<Greeter>([] { return std::make_shared<Slow>(); })};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round % 2 ? "factory" : "constructor");
        Slow::made = 0;
        Slow::arrived = 0;
        // A new container per round, because only the first request for a contract can race to
        // make it.
        Container container;
        container.global(kGreeterKey, ways[round % 2]);
        // Sized before the threads start: each writes its own element, so no lock is needed and
        // the vector never reallocates under them.
        std::vector<std::shared_ptr<Greeter>> got(Slow::kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Slow::kThreads; ++t)
            threads.emplace_back([&, t] {
                // Must come before resolve: the constructor waits for all eight arrivals, so
                // counting after the call would leave every thread waiting.
                ++Slow::arrived;
                got[static_cast<std::size_t>(t)] = container.resolve<Greeter>();
            });
        for (auto& t : threads)
            t.join();

        EXPECT_EQ(Slow::made.load(), 1) << "round " << round;
        for (const auto& g : got)
            EXPECT_EQ(g, got.front());
        // Eight null pointers would also compare equal in the loop above, so the result is checked
        // for being an object as well.
        ASSERT_NE(got.front(), nullptr);
    }
}

// --- Instances and factories the application hands over --------------------------

namespace {

// The messages of an exception and of every exception nested in it, outermost first.
std::vector<std::string> messages(const std::exception& error) {
    // Starts with the outer message, then recurses into the nested exception. rethrow_if_nested
    // returns quietly when nothing is nested, which ends the recursion. A ResolutionError around
    // runtime_error("no network") gives two entries: its own message, then "no network".
    std::vector<std::string> all{error.what()};
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& nested) {
        const auto rest = messages(nested);
        all.insert(all.end(), rest.begin(), rest.end());
    } catch (...) {
        // An exception of another type has no message to read and cannot be followed further, so a
        // placeholder ends the list.
        all.push_back("(not a std::exception)");
    }
    return all;
}

}  // namespace

namespace containertest {

// Needs a name to be constructed, so the tests supply it as a finished instance or through a
// factory.
class NamedGreeter : public Greeter {
  public:
    explicit NamedGreeter(std::string name) : name_(std::move(name)) {}
    std::string greet() const override { return "hello, " + name_; }

  private:
    std::string name_;
};

}  // namespace containertest

TEST_F(ContainerTest, AnInstanceIsTheOneEveryRequestGets) {
    auto mine = std::make_shared<NamedGreeter>("Ada");
    container.registerInstance<Greeter>(mine);

    EXPECT_TRUE(container.hasInstance(typeid(Greeter)));  // before any request
    EXPECT_EQ(container.resolve<Greeter>(), mine);
    EXPECT_EQ(container.resolve<Greeter>(), mine);
    // This is where an instance differs from the other kinds of registration: instantiate has
    // nothing to make another from, so it returns the shared object instead of a fresh one.
    EXPECT_EQ(container.instantiate<Greeter>(), mine);  // there is no other
    EXPECT_EQ(container.resolve<Greeter>()->greet(), "hello, Ada");
    const auto registration = container.registrations().back();
    EXPECT_EQ(registration.implementation, std::type_index(typeid(NamedGreeter)));
    EXPECT_EQ(registration.implementationName, "containertest::NamedGreeter");
}

TEST_F(ContainerTest, AFactoryMakesTheSharedInstanceOnFirstRequestAndFreshOnesOnInstantiate) {
    int calls = 0;
    // This factory returns a unique_ptr while others here return a shared_ptr; both are accepted.
    // It captures `calls` by reference and is stored in a container that outlives this local, so
    // it must not be run after the test body ends.
    container.registerFactory<Greeter>([&calls] {
        ++calls;
        return std::make_unique<NamedGreeter>("call " + std::to_string(calls));
    });
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(container.hasInstance(typeid(Greeter)));

    const auto shared = container.resolve<Greeter>();
    EXPECT_EQ(container.resolve<Greeter>(), shared);
    EXPECT_EQ(shared->greet(), "hello, call 1");
    EXPECT_EQ(calls, 1);
    const auto fresh = container.instantiate<Greeter>();
    EXPECT_NE(fresh, shared);
    // Call 1 made the shared instance and the second resolve ran nothing, so instantiate is call
    // 2.
    EXPECT_EQ(fresh->greet(), "hello, call 2");
    EXPECT_EQ(container.registrations().back().implementation,
              std::type_index(typeid(NamedGreeter)));
}

TEST_F(ContainerTest, AFactoryMayResolveItsDependencies) {
    container.global(std::type_index(typeid(Clock)), Implementation::of<Clock, SystemClock>());
    std::shared_ptr<Clock> seen;
    container.registerFactory<Greeter>([&] {
        // A nested resolve on the same container and thread while Greeter is being made. It works
        // only if the container holds no lock during making that this request would need; unlike a
        // cycle, it asks for a different contract.
        seen = container.resolve<Clock>();
        return std::make_shared<EnglishGreeter>();
    });
    EXPECT_NE(container.resolve<Greeter>(), nullptr);
    EXPECT_EQ(seen, container.resolve<Clock>());
}

// Each kind of registration replaces another under the same key; what was handed
// out before lives on with its holder.
TEST_F(ContainerTest, InstancesAndFactoriesReplaceEarlierRegistrations) {
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    const auto english = container.resolve<Greeter>();
    auto ada = std::make_shared<NamedGreeter>("Ada");
    container.registerInstance<Greeter>(ada);
    EXPECT_EQ(container.resolve<Greeter>(), ada);
    container.registerFactory<Greeter>([] { return std::make_shared<NamedGreeter>("Bob"); });
    EXPECT_EQ(container.resolve<Greeter>()->greet(), "hello, Bob");
    // A second factory is a new registration too, however alike.
    container.registerFactory<Greeter>([] { return std::make_shared<NamedGreeter>("Cy"); });
    // "hello, Bob" here would mean that the second factory had been taken for a repeat of the
    // first. Repeating an Implementation::of registration keeps the instance, but repeating a
    // factory does not.
    EXPECT_EQ(container.resolve<Greeter>()->greet(), "hello, Cy");
    container.global(kGreeterKey, Implementation::of<Greeter, EnglishGreeter>());
    EXPECT_EQ(container.resolve<Greeter>()->greet(), "hello");
    // Registering EnglishGreeter again does not bring its earlier instance back: the registrations
    // in between replaced it. `english` is still held, so the comparison cannot be fooled by a
    // reused address.
    EXPECT_NE(container.resolve<Greeter>(), english);
    EXPECT_EQ(english->greet(), "hello");
}

TEST_F(ContainerTest, RefusesAnEmptyInstance) {
    EXPECT_THROW(container.registerInstance<Greeter>(std::shared_ptr<NamedGreeter>()),
                 std::invalid_argument);
    EXPECT_FALSE(container.isRegistered(typeid(Greeter)));
}

namespace containertest {

// Read by the constructor and by the factories below, so one flag switches each case from failing
// to succeeding without a new registration.
bool failMaking = true;
class Stubborn : public Greeter {
  public:
    Stubborn() {
        if (failMaking)
            throw std::runtime_error("no network");
    }
    std::string greet() const override { return "at last"; }
};

}  // namespace containertest

// However making fails, the request reports a ResolutionError that names the
// contract and nests the cause, makes nothing shared, and a later one may succeed.
TEST_F(ContainerTest, AFailureToMakeIsTheResolutionErrorOfTheContract) {
    struct Case {
        const char* name;
        Implementation implementation;
        std::vector<std::string> expected;  // the messages, outermost first
    };
    // The common start of the expected messages; each case adds the implementation, the contract
    // and the cause.
    const std::string making = "DependencyInjection: making containertest::";
    const Case cases[] = {
        {"a throwing constructor",
         Implementation::of<Greeter, Stubborn>(),
         {making + "Stubborn for containertest::Greeter failed: no network", "no network"}},
        {"a throwing factory",
         Implementation::factory<Greeter>([]() -> std::shared_ptr<Stubborn> {
             if (failMaking)
                 throw std::runtime_error("no network");
             return std::make_shared<Stubborn>();
         }),
         {making + "Stubborn for containertest::Greeter failed: no network", "no network"}},
        {"a factory that returns nothing",
         Implementation::factory<Greeter>([]() -> std::shared_ptr<Stubborn> {
             // No object exists when this returns null, yet the expected message names Stubborn,
             // so the name has to come from the factory's declared return type.
             return failMaking ? nullptr : std::make_shared<Stubborn>();
         }),
         {making + "Stubborn for containertest::Greeter failed: "
                   "DependencyInjection: the factory of containertest::Stubborn for "
                   "containertest::Greeter returned nothing",
          "DependencyInjection: the factory of containertest::Stubborn for containertest::Greeter "
          "returned nothing"}},
        {"a dependency that is not registered",
         Implementation::factory<Greeter>([this]() -> std::shared_ptr<Stubborn> {
             // Clock is never registered in this test. The expected text has no loadModules()
             // hint, because Greeter's own registration means that the container is not empty.
             if (failMaking)
                 container.resolve<Clock>();
             return std::make_shared<Stubborn>();
         }),
         {making + "Stubborn for containertest::Greeter failed: "
                   "DependencyInjection: no implementation registered for containertest::Clock",
          "DependencyInjection: no implementation registered for containertest::Clock"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failMaking = true;
        // Replaces the previous case's registration together with the instance its final resolve
        // made; otherwise the requests below would be answered with that instance and nothing
        // would fail.
        container.global(kGreeterKey, c.implementation);
        // Both ways of asking must report the same failure. std::function gives the two lambdas,
        // whose types differ, one element type for the array.
        const std::function<void()> requests[] = {[&] { container.resolve<Greeter>(); },
                                                  [&] { container.instantiate<Greeter>(); }};
        for (const auto& request : requests) {
            try {
                request();
                ADD_FAILURE() << "no exception";
            } catch (const ResolutionError& error) {
                // Compares the whole chain, so a missing or an additional level of nesting fails
                // as much as a wrong text does.
                EXPECT_EQ(messages(error), c.expected);
            }
        }
        EXPECT_FALSE(container.hasInstance(typeid(Greeter)));
        failMaking = false;
        EXPECT_EQ(container.resolve<Greeter>()->greet(), "at last");
    }
}

TEST_F(ContainerTest, AFactoryResolvingItsOwnContractIsACycle) {
    bool again = true;
    container.registerFactory<Greeter>([&]() -> std::shared_ptr<Greeter> {
        if (again)
            container.resolve<Greeter>();
        return std::make_shared<EnglishGreeter>();
    });
    // Resolved twice on purpose: the second attempt must again report the cycle, which shows that
    // the first left no mark of a making still in progress. It also checks that DependencyCycle
    // can be caught as std::logic_error.
    EXPECT_THROW(container.resolve<Greeter>(), DependencyInjection::DependencyCycle);
    EXPECT_THROW(container.resolve<Greeter>(), std::logic_error);  // as a constructor's cycle
    EXPECT_FALSE(container.hasInstance(typeid(Greeter)));
    again = false;
    EXPECT_EQ(container.resolve<Greeter>()->greet(), "hello");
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
// Holds both constructors until Left and Right are each under construction, one per thread.
// Without it, one thread could run the whole cycle by itself before the other began, which is the
// single-threaded case tested earlier.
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
        // The container lives for one round, so the pointer that the constructors use has to be
        // set again each time, and the counter with it, or the halves would no longer wait for
        // each other.
        cycleContainer = &container;
        cycleStarted = 0;
        container.global(std::type_index(typeid(Left)), Implementation::of<Left, LeftNeedsRight>());
        container.global(std::type_index(typeid(Right)),
                         Implementation::of<Right, RightNeedsLeft>());
        std::atomic<int> reported{0};
        // Counts a reported cycle. An exception of another kind would leave the thread's function
        // and end the process through std::terminate, and a resolve that returned normally would
        // leave `reported` below 2.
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
        // Each thread's own request must fail: if only one were told, the other would have been
        // given an object whose dependency could not be made.
        EXPECT_EQ(reported.load(), 2) << "round " << round;
        EXPECT_FALSE(container.hasInstance(typeid(Left)));
        EXPECT_FALSE(container.hasInstance(typeid(Right)));
    }
}

// --- The process's container and module list ---------------------------------------

namespace containertest {

// A contract of its own, registered by a single test, so that putting it into the process's
// container does not disturb tests that use Greeter or Clock.
class SharedService {
  public:
    virtual ~SharedService() = default;
};
class SharedServiceImpl : public SharedService {};

// A function-local static is constructed on first use, so a module's get() can write to the log
// whatever the order in which the file-level objects are initialised.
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
    // Counted, not just searched for, so that a module listed twice fails too.
    EXPECT_EQ(std::count(names.begin(), names.end(), "OrvoPlayback.Module"), 1)
        << ::testing::PrintToString(names);
}

TEST(ContainerModules, ModuleRegistrationListsAModule) {
    const auto entries = DependencyInjection::modules();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const auto& e) { return e.name == "FoundationTests.ListedModule"; });
    ASSERT_NE(it, entries.end());
    // The entry holds the module's static get itself; loadModules() calls it without an instance
    // of the module.
    EXPECT_EQ(it->get, &ListedModule::get);
}

TEST(ContainerModules, LoadModulesRunsEveryListedGetInOrder) {
    DependencyInjection::addModule("FoundationTests.First", &firstModule);
    DependencyInjection::addModule("FoundationTests.Second", &secondModule);
    const auto names = moduleNames();
    // Guards the index below: with fewer than two names the unsigned subtraction would wrap
    // around.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "FoundationTests.First");
    EXPECT_EQ(names.back(), "FoundationTests.Second");

    // The log is shared by the whole process, so earlier entries are dropped to leave just what
    // this loadModules() call writes.
    moduleLog().clear();
    DependencyInjection::loadModules();

    // ListedModule was listed at load time, before the two added here, which come last.
    const auto& log = moduleLog();
    // The three that write to the log are ListedModule, first and second. The library's module
    // leaves no entry there, so it is checked through the registration it makes.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "ListedModule");
    EXPECT_EQ(std::count(log.begin(), log.end(), "ListedModule"), 1);
    EXPECT_EQ(log[log.size() - 2], "first");
    EXPECT_EQ(log.back(), "second");
    EXPECT_TRUE(Container::shared().isRegistered(typeid(OrvoPlayback::PlaybackContract)))
        << "the library's module ran too";
}

TEST(ContainerShared, FreeFunctionsUseTheProcessContainer) {
    // Other tests may already have registered contracts here, for example through loadModules(),
    // so the test expects the list to grow by one instead of having a fixed size.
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

namespace containertest {
class SharedClock {
  public:
    virtual ~SharedClock() = default;
};
class SharedClockImpl : public SharedClock {};
class SharedLog {
  public:
    virtual ~SharedLog() = default;
};
class SharedLogImpl : public SharedLog {};
}  // namespace containertest

TEST(ContainerShared, InstancesAndFactoriesGoToTheProcessContainer) {
    auto clock = std::make_shared<SharedClockImpl>();
    DependencyInjection::registerInstance<SharedClock>(clock);
    DependencyInjection::registerFactory<SharedLog>(
        [] { return std::make_shared<SharedLogImpl>(); });

    EXPECT_EQ(DependencyInjection::resolve<SharedClock>(), clock);
    auto log = DependencyInjection::resolve<SharedLog>();
    EXPECT_NE(dynamic_cast<SharedLogImpl*>(log.get()), nullptr);
    // Made through the free function and found through the container object: both reach the same
    // registration and the same shared instance.
    EXPECT_EQ(Container::shared().resolve<SharedLog>(), log);
}
