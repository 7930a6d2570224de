// The application's dependency container.
//
// A library lists its module entry when it is loaded (ModuleRegistration); the
// application runs every listed module once it starts (loadModules()), and each
// module registers its implementations with global(). The application then asks
// for a contract with resolve<Contract>(), which answers with one shared instance,
// made on first request through the implementation's default constructor.
//
// An application may also hand the container an object it made itself, or a
// function that makes one, in one line each:
//   DependencyInjection::registerInstance<Log>(std::make_shared<FileLog>("app.log"));
//   DependencyInjection::registerFactory<Clock>([] { return std::make_shared<UtcClock>(); });
//
// Registering under a key that is already registered: the same implementation
// type again keeps the registration and its instance; a different one, or any
// instance or factory, replaces it, so later requests get the new one (instances
// handed out earlier live on with their holders).
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <any>
#include <concepts>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "OrvoPlayback/DependencyInjectionExport.hpp"

namespace DependencyInjection {

// A type the container can make: default-constructible.
template <class T>
concept Injectable = std::default_initializable<T>;

// Base of a module entry. A module is a class with a static `void get()` that
// registers the module's implementations.
class DEPENDENCYINJECTION_EXPORT ModuleContract {
  public:
    virtual ~ModuleContract();
};

template <class M>
concept Module = std::derived_from<M, ModuleContract> && requires {
    { M::get() } -> std::same_as<void>;
};

// An implementation and how to make it, as the provider of one contract.
class DEPENDENCYINJECTION_EXPORT Implementation {
  public:
    // An instance of `Impl` through its default constructor.
    template <class Contract, Injectable Impl>
    requires std::derived_from<Impl, Contract>
    static Implementation of() {
        return Implementation(typeid(Contract), typeid(Impl), &makeShared<Contract, Impl>, {});
    }

    // An instance of `Impl` made by `Make` where the default constructor would be:
    // for a type that decides how its instances end (a std::shared_ptr with a
    // deleter of its own). Registering the same type again keeps the registration,
    // as of() does.
    template <class Contract, class Impl, std::shared_ptr<Impl> (*Make)()>
    requires std::derived_from<Impl, Contract>
    static Implementation of() {
        return Implementation(typeid(Contract), typeid(Impl), &makeWith<Contract, Make>, {});
    }

    // `object` itself, never another: it is the shared instance from the start,
    // and instantiate() hands out it too. Throws std::invalid_argument if empty.
    template <class Contract, class Impl>
    requires std::derived_from<Impl, Contract>
    static Implementation instance(std::shared_ptr<Impl> object) {
        std::shared_ptr<Contract> contract = std::move(object);
        return Implementation(typeid(Contract), typeid(Impl), nullptr, {},
                              std::static_pointer_cast<void>(std::move(contract)));
    }

    // What `factory()` returns (a std::shared_ptr or std::unique_ptr to an
    // implementation), called where the default constructor would be. Its
    // exception, or an empty result, is reported as a ResolutionError.
    template <class Contract, class Factory>
    requires std::invocable<Factory&> &&
        std::convertible_to<std::invoke_result_t<Factory&>, std::shared_ptr<Contract>>
    static Implementation factory(Factory factory) {
        using Made = typename std::invoke_result_t<Factory&>::element_type;
        return Implementation(typeid(Contract), typeid(Made), nullptr,
                              [factory = std::move(factory)]() mutable {
                                  std::shared_ptr<Contract> made = factory();
                                  return std::static_pointer_cast<void>(std::move(made));
                              });
    }

    std::type_index contract() const noexcept { return contract_; }
    std::type_index type() const noexcept { return type_; }
    // The implementation's readable type name, e.g. "MyApp::Service".
    std::string typeName() const;
    // Whether this is an object the application made (see instance()).
    bool isInstance() const noexcept { return instance_ != nullptr; }
    // A new instance, as a std::shared_ptr<Contract> held in a std::shared_ptr<void>
    // (for an instance registration, that instance). Throws what making it throws,
    // or ResolutionError for a factory's empty result.
    std::shared_ptr<void> make() const;

  private:
    friend class Container;
    using Make = std::shared_ptr<void> (*)();
    // A member template rather than a lambda: g++ exports a lambda's members from a
    // library even when the implementation type is hidden.
    template <class Contract, class Impl>
    static std::shared_ptr<void> makeShared() {
        return std::static_pointer_cast<void>(std::shared_ptr<Contract>(std::make_shared<Impl>()));
    }
    template <class Contract, auto Make>
    static std::shared_ptr<void> makeWith() {
        return std::static_pointer_cast<void>(std::shared_ptr<Contract>(Make()));
    }
    Implementation(const std::type_info& contract, const std::type_info& type, Make maker,
                   std::function<std::shared_ptr<void>()> factory,
                   std::shared_ptr<void> instance = {});
    // Whether registering `other` after this one keeps this one: the same type,
    // made through its default constructor.
    bool sameTypeAs(const Implementation& other) const noexcept {
        return maker_ && other.maker_ && type_ == other.type_;
    }
    std::type_index contract_;
    std::type_index type_;
    Make maker_;
    std::function<std::shared_ptr<void>()> factory_;
    std::shared_ptr<void> instance_;
};

// Thrown by resolve() for a contract that nothing registered, or whose instance
// could not be made: then it names the contract and carries the original
// exception nested (std::rethrow_if_nested reaches it).
class DEPENDENCYINJECTION_EXPORT ResolutionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thrown by resolve() when making an instance asks, directly or through others,
// for the contract being made.
class DEPENDENCYINJECTION_EXPORT DependencyCycle : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class DEPENDENCYINJECTION_EXPORT Container {
  public:
    Container();
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // The process's container, which the free functions below use.
    static Container& shared();

    // `key` holds the std::type_index of the contract; `implementation` must provide
    // that contract. Throws std::invalid_argument otherwise.
    void global(const std::any& key, const Implementation& implementation);
    // The same, in one line each, under the contract's key.
    template <class Contract, class Impl>
    void registerInstance(std::shared_ptr<Impl> object) {
        global(std::type_index(typeid(Contract)),
               Implementation::instance<Contract>(std::move(object)));
    }
    template <class Contract, class Factory>
    void registerFactory(Factory factory) {
        global(std::type_index(typeid(Contract)),
               Implementation::factory<Contract>(std::move(factory)));
    }

    // The shared instance for the contract, made on first request; concurrent first
    // requests make exactly one. Throws ResolutionError if nothing is registered or
    // making it failed (the constructor or factory threw), DependencyCycle (a
    // std::logic_error) if making it asks for it again.
    std::shared_ptr<void> resolve(std::type_index contract);
    template <class Contract>
    std::shared_ptr<Contract> resolve() {
        return std::static_pointer_cast<Contract>(resolve(std::type_index(typeid(Contract))));
    }

    // A new instance of the contract's registered implementation, apart from the
    // shared one (for tests that need a fresh object each); a registered instance
    // is the only one there is. Throws as resolve() does.
    std::shared_ptr<void> instantiate(std::type_index contract) const;
    template <class Contract>
    std::shared_ptr<Contract> instantiate() const {
        return std::static_pointer_cast<Contract>(instantiate(std::type_index(typeid(Contract))));
    }

    bool isRegistered(std::type_index contract) const;
    // Whether resolve() has made the contract's instance yet.
    bool hasInstance(std::type_index contract) const;

    // Every global() call so far, in order: for diagnostics and tests.
    struct Registration {
        std::type_index contract;
        std::type_index implementation;
        std::string implementationName;
    };
    std::vector<Registration> registrations() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The module list of the process.
struct ModuleEntry {
    std::string name;
    void (*get)();
};
DEPENDENCYINJECTION_EXPORT void addModule(std::string name, void (*get)());
DEPENDENCYINJECTION_EXPORT std::vector<ModuleEntry> modules();
// Runs get() of every listed module, in the order they were listed.
DEPENDENCYINJECTION_EXPORT void loadModules();

// A static object of this type lists a module when its library is loaded:
//   static const DependencyInjection::ModuleRegistration<MyModule> listed{"MyLib.MyModule"};
template <Module M>
struct ModuleRegistration {
    explicit ModuleRegistration(std::string name) { addModule(std::move(name), &M::get); }
};

// The shared container's registration and lookup.
DEPENDENCYINJECTION_EXPORT void global(const std::any& key, const Implementation& implementation);
template <class Contract, class Impl>
void registerInstance(std::shared_ptr<Impl> object) {
    Container::shared().registerInstance<Contract>(std::move(object));
}
template <class Contract, class Factory>
void registerFactory(Factory factory) {
    Container::shared().registerFactory<Contract>(std::move(factory));
}
template <class Contract>
std::shared_ptr<Contract> resolve() {
    return Container::shared().resolve<Contract>();
}

}  // namespace DependencyInjection
