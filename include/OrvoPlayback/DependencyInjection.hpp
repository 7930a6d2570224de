// The application's dependency container.
//
// A library lists its module entry when it is loaded (ModuleRegistration); the
// application runs every listed module once it starts (loadModules()), and each
// module registers its implementations with global(). The application then asks
// for a contract with resolve<Contract>(), which answers with one shared instance,
// made on first request through the implementation's default constructor.
//
// Registering under a key that is already registered: the same implementation
// again keeps the registration and its instance; a different implementation
// replaces it, so later requests get an instance of the new one (instances handed
// out earlier live on with their holders).
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <any>
#include <concepts>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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

// An implementation type and how to make it, as the provider of one contract.
class DEPENDENCYINJECTION_EXPORT Implementation {
  public:
    template <class Contract, Injectable Impl>
    requires std::derived_from<Impl, Contract>
    static Implementation of() {
        return Implementation(typeid(Contract), typeid(Impl), &makeShared<Contract, Impl>);
    }

    std::type_index contract() const noexcept { return contract_; }
    std::type_index type() const noexcept { return type_; }
    // The implementation's readable type name, e.g. "MyApp::Service".
    std::string typeName() const;
    // A new instance, as a std::shared_ptr<Contract> held in a std::shared_ptr<void>.
    std::shared_ptr<void> make() const { return make_(); }

  private:
    using Make = std::shared_ptr<void> (*)();
    // A member template rather than a lambda: g++ exports a lambda's members from a
    // library even when the implementation type is hidden.
    template <class Contract, class Impl>
    static std::shared_ptr<void> makeShared() {
        return std::static_pointer_cast<void>(std::shared_ptr<Contract>(std::make_shared<Impl>()));
    }
    Implementation(const std::type_info& contract, const std::type_info& type, Make maker)
        : contract_(contract), type_(type), make_(maker) {}
    std::type_index contract_;
    std::type_index type_;
    Make make_;
};

// Thrown by resolve() for a contract that nothing registered.
class DEPENDENCYINJECTION_EXPORT ResolutionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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

    // The shared instance for the contract, made on first request; concurrent first
    // requests make exactly one. Throws ResolutionError if nothing is registered,
    // std::logic_error if the instance's own construction asks for it again.
    std::shared_ptr<void> resolve(std::type_index contract);
    template <class Contract>
    std::shared_ptr<Contract> resolve() {
        return std::static_pointer_cast<Contract>(resolve(std::type_index(typeid(Contract))));
    }

    // A new instance of the contract's registered implementation, apart from the
    // shared one (for tests that need a fresh object each). Throws ResolutionError if
    // nothing is registered.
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
template <class Contract>
std::shared_ptr<Contract> resolve() {
    return Container::shared().resolve<Contract>();
}

}  // namespace DependencyInjection
