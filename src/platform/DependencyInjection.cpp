/*
 * Keeps one implementation per contract type and makes its shared instance on the first request.
 * global() stores an Implementation under the contract's type_index. resolve() makes the instance
 * with the container's mutex released and keeps it for later calls, while instantiate() stores
 * nothing. Threads that ask for a contract being made wait on one condition variable, and a wait
 * that could never end becomes a DependencyCycle. Functions collected by addModule() run when
 * loadModules() is called.
 */
#include "OrvoPlayback/DependencyInjection.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace DependencyInjection {
namespace {

// Falls back to the raw name when demangling fails. __cxa_demangle allocates its result with
// malloc, hence std::free, which accepts null too.
std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && readable ? readable : name;
    std::free(readable);
    return text;
}

std::string unregistered(std::type_index contract, bool nothingRegistered) {
    std::string message =
        "DependencyInjection: no implementation registered for " + demangle(contract.name());
    // The usual cause on a first run: the modules were never run.
    if (nothingRegistered)
        message +=
            " (nothing is registered at all: call DependencyInjection::loadModules() "
            "at start-up, before the first resolve)";
    return message;
}

}  // namespace

ModuleContract::~ModuleContract() = default;

namespace {

// Making an instance failed: a cycle stays what it is, anything else becomes the
// resolution error of the contract, with the cause nested.
[[noreturn]] void reportFailedMaking(const Implementation& implementation) {
    try {
        // Rethrows the exception being handled, only to sort it by type below. This works only
        // when called from a catch block; with no exception in flight, a bare throw ends the
        // process.
        throw;
    } catch (const DependencyCycle&) {
        throw;
    } catch (const std::exception& cause) {
        // Messages chain through nested makings: if A's constructor resolves B and B's throws "x",
        // the text for A ends with B's whole message, which ends with "x".
        std::throw_with_nested(ResolutionError(
            "DependencyInjection: making " + implementation.typeName() + " for " +
            demangle(implementation.contract().name()) + " failed: " + cause.what()));
    } catch (...) {
        std::throw_with_nested(
            ResolutionError("DependencyInjection: making " + implementation.typeName() + " for " +
                            demangle(implementation.contract().name()) + " failed"));
    }
}

// Shared by resolve() and instantiate(), so both report a failure in the same form. It runs user
// code, so call it without the container's mutex.
std::shared_ptr<void> makeReporting(const Implementation& implementation) {
    try {
        return implementation.make();
    } catch (...) {
        reportFailedMaking(implementation);
    }
}

}  // namespace

Implementation::Implementation(const std::type_info& contract, const std::type_info& type,
                               Make maker, std::function<std::shared_ptr<void>()> factory,
                               std::shared_ptr<void> instance)
    : contract_(contract),
      type_(type),
      maker_(maker),
      factory_(std::move(factory)),
      instance_(std::move(instance)) {
    // At least one source must be set. make() relies on this when it calls factory_ without
    // checking it.
    if (!maker_ && !factory_ && !instance_)
        throw std::invalid_argument("DependencyInjection: an empty instance of " +
                                    demangle(contract.name()) + " cannot be registered");
}

std::string Implementation::typeName() const {
    return demangle(type_.name());
}

// A ready instance wins over the maker, and the maker over the factory. A null result becomes an
// error, so callers can take a returned pointer as non-null.
std::shared_ptr<void> Implementation::make() const {
    if (instance_)
        return instance_;
    auto made = maker_ ? maker_() : factory_();
    if (!made)
        throw ResolutionError("DependencyInjection: the factory of " + typeName() + " for " +
                              demangle(contract_.name()) + " returned nothing");
    return made;
}

struct Container::Impl {
    struct Entry {
        explicit Entry(Implementation i) : implementation(std::move(i)) {}
        Implementation implementation;
        // Null until a resolve() succeeds or a ready instance is registered.
        std::shared_ptr<void> instance;
        std::thread::id maker{};  // the thread making the instance right now
        // Goes up when the implementation is replaced, so a making that began earlier can tell
        // that its result is outdated.
        std::uint64_t generation = 0;
    };

    // Guards every other member of Impl. It is not recursive, so no constructor or factory may run
    // while it is held.
    mutable std::mutex mutex;
    // One condition for all contracts: a wake-up may concern another contract, so waiters look
    // again.
    std::condition_variable made;
    std::unordered_map<std::type_index, Entry> entries;
    // Which contract each waiting thread waits for: waiting on a thread that
    // (through others) waits for this one would never end.
    std::unordered_map<std::thread::id, std::type_index> waiting;

    // Follows the chain from a maker to the contract it waits for, then to that contract's maker.
    // Say thread 1 makes A and thread 2 makes B and waits for A. When thread 1 asks for B, the
    // chain goes from thread 2 to A to thread 1, so the answer is true. The mutex must be held.
    // The hop limit ends the walk even if the chain loops without reaching this thread.
    bool waitWouldCycle(std::thread::id maker) const {
        const auto me = std::this_thread::get_id();
        for (std::size_t hops = 0; hops <= waiting.size() && maker != std::thread::id{}; ++hops) {
            if (maker == me)
                return true;
            const auto next = waiting.find(maker);
            if (next == waiting.end())
                return false;
            maker = entries.at(next->second).maker;
        }
        return false;
    }
    std::vector<Registration> history;
};

Container::Container() : impl_(std::make_unique<Impl>()) {}
Container::~Container() = default;

Container& Container::shared() {
    // Never destroyed: libraries' static objects may still use it while the
    // process exits.
    static Container* const container = new Container;
    return *container;
}

void Container::global(const std::any& key, const Implementation& implementation) {
    // The pointer form of any_cast gives null for another type instead of throwing bad_any_cast.
    const auto* contract = std::any_cast<std::type_index>(&key);
    if (!contract)
        throw std::invalid_argument("DependencyInjection: the key must hold a std::type_index");
    if (*contract != implementation.contract())
        throw std::invalid_argument("DependencyInjection: " + implementation.typeName() +
                                    " is not registered as an implementation of " +
                                    demangle(contract->name()));
    // Must stay declared above the lock: locals are destroyed in reverse order, so the mutex is
    // free by the time this goes. A destructor that calls back into the container would otherwise
    // deadlock.
    std::shared_ptr<void> replaced;  // released outside the lock
    std::lock_guard lock(impl_->mutex);
    // Each accepted call is recorded, repeated and replaced registrations included, so the history
    // can be longer than the map.
    impl_->history.push_back({*contract, implementation.type(), implementation.typeName()});
    auto [it, inserted] = impl_->entries.try_emplace(*contract, implementation);
    // The same type again keeps the stored implementation. Another type replaces it and drops the
    // instance, so the next resolve() makes a new one.
    if (!inserted && !it->second.implementation.sameTypeAs(implementation)) {
        it->second.implementation = implementation;
        replaced = std::move(it->second.instance);
        ++it->second.generation;
    }
    // An instance is the shared one from the start.
    if (implementation.isInstance())
        it->second.instance = implementation.make();
}

// Each pass of the loop ends in one of four ways: return the kept instance, throw, wait and look
// again, or become the maker.
std::shared_ptr<void> Container::resolve(std::type_index contract) {
    std::unique_lock lock(impl_->mutex);
    for (;;) {
        auto it = impl_->entries.find(contract);
        if (it == impl_->entries.end())
            throw ResolutionError(unregistered(contract, impl_->entries.empty()));
        auto& entry = it->second;
        if (entry.instance)
            return entry.instance;
        // Has to come before the wait below: a thread waiting for itself, directly or through
        // others, would never wake.
        if (entry.maker == std::this_thread::get_id() || impl_->waitWouldCycle(entry.maker))
            throw DependencyCycle("DependencyInjection: " + entry.implementation.typeName() +
                                  " asks for " + demangle(contract.name()) +
                                  " while it is being made (a dependency cycle)");
        if (entry.maker != std::thread::id{}) {
            // Recorded before the wait releases the mutex, so other threads can follow this one in
            // waitWouldCycle().
            impl_->waiting.insert_or_assign(std::this_thread::get_id(), contract);
            impl_->made.wait(lock);
            impl_->waiting.erase(std::this_thread::get_id());
            continue;
        }
        // Make it outside the lock: the constructor may resolve other contracts.
        entry.maker = std::this_thread::get_id();
        // Copied because global() may replace the entry's implementation once the mutex is
        // released.
        const auto implementation = entry.implementation;
        const auto generation = entry.generation;
        lock.unlock();
        std::shared_ptr<void> instance;
        try {
            instance = makeReporting(implementation);
        } catch (...) {
            lock.lock();
            // Without this reset, waiters would sleep on and later calls would wait for a maker
            // that has given up. After it, the next thread to look tries the making itself.
            impl_->entries.at(contract).maker = std::thread::id{};
            impl_->made.notify_all();
            throw;
        }
        lock.lock();
        auto& current = impl_->entries.at(contract);
        current.maker = std::thread::id{};
        impl_->made.notify_all();
        // If global() replaced the implementation meanwhile, say generation 0 became 1, the result
        // is not kept. This caller still receives it, and the next resolve() makes the new type.
        if (current.generation == generation && !current.instance)
            current.instance = instance;
        return instance;
    }
}

// Leaves the entry untouched, so calls neither wait for each other nor affect resolve(). A
// contract registered with a ready instance yields that same instance.
std::shared_ptr<void> Container::instantiate(std::type_index contract) const {
    std::unique_lock lock(impl_->mutex);
    auto it = impl_->entries.find(contract);
    if (it == impl_->entries.end())
        throw ResolutionError(unregistered(contract, impl_->entries.empty()));
    const auto implementation = it->second.implementation;
    lock.unlock();
    return makeReporting(implementation);
}

bool Container::isRegistered(std::type_index contract) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->entries.count(contract) != 0;
}

// Also false while the first instance is still being made.
bool Container::hasInstance(std::type_index contract) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(contract);
    return it != impl_->entries.end() && it->second.instance != nullptr;
}

std::vector<Container::Registration> Container::registrations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->history;
}

namespace {

struct ModuleList {
    std::mutex mutex;
    std::vector<ModuleEntry> entries;
};

// Built on first use, so addModule() may be called from static initialisers in any order.
ModuleList& moduleList() {
    static ModuleList* const list = new ModuleList;
    return *list;
}

}  // namespace

void addModule(std::string name, void (*get)()) {
    auto& list = moduleList();
    std::lock_guard lock(list.mutex);
    list.entries.push_back({std::move(name), get});
}

// Returns a copy, so callers can walk it without holding the list's mutex.
std::vector<ModuleEntry> modules() {
    auto& list = moduleList();
    std::lock_guard lock(list.mutex);
    return list.entries;
}

// Runs modules in the order they were added; a second call runs them again. A module may itself
// call addModule(), but what it adds waits for the next call.
void loadModules() {
    for (const auto& entry : modules())
        entry.get();
}

void global(const std::any& key, const Implementation& implementation) {
    Container::shared().global(key, implementation);
}

}  // namespace DependencyInjection
