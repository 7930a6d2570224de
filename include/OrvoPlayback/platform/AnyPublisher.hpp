// A stream whose composition is hidden behind its output type.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "OrvoPlayback/platform/AnyCancellable.hpp"
#include "OrvoPlayback/platform/Operators.hpp"

namespace OrvoPlayback::platform {

namespace detail {

// Hides a publisher's concrete type behind one virtual subscribe, so that AnyPublisher names only
// its Output: a subscription goes from AnyPublisher through erased_ to the stored upstream, whose
// own token comes back unwrapped.
template <class Output>
class ErasedPublisher {
  public:
    virtual ~ErasedPublisher() = default;
    virtual AnyCancellable subscribe(std::function<void(const Output&)> downstream) const = 0;
};

template <class Output, class Upstream>
class ErasedPublisherOf final : public ErasedPublisher<Output> {
  public:
    explicit ErasedPublisherOf(Upstream upstream) : upstream_(std::move(upstream)) {}
    AnyCancellable subscribe(std::function<void(const Output&)> downstream) const override {
        return upstream_.subscribe(std::move(downstream));
    }

  private:
    Upstream upstream_;
};

}  // namespace detail

template <class Output>
class AnyPublisher : public detail::PublisherOps<AnyPublisher<Output>, Output> {
  public:
    // Another AnyPublisher of the same Output is left to the copy and move constructors, which
    // reuse its erased_ instead of wrapping it in a second layer.
    template <class Upstream>
    requires(!std::same_as<std::decay_t<Upstream>, AnyPublisher>) explicit AnyPublisher(
        Upstream upstream)
        : erased_(std::make_shared<const detail::ErasedPublisherOf<Output, Upstream>>(
              std::move(upstream))) {}

    // Effect: subscribes `downstream`, as sink() does.
    // Throws: what `downstream` throws on the first value.
    [[nodiscard("the subscription ends when the returned token is destroyed")]] AnyCancellable
    subscribe(std::function<void(const Output&)> downstream) const {
        return erased_->subscribe(std::move(downstream));
    }

    // Already erased, so a copy sharing the same upstream is enough.
    AnyPublisher eraseToAnyPublisher() const { return *this; }

  private:
    // Shared by all copies, hence const. Null only after a move, and subscribe() must not be
    // called then.
    std::shared_ptr<const detail::ErasedPublisher<Output>> erased_;
};

// Defined here because it constructs an AnyPublisher, which must be a complete type by then.
template <class Derived, class Output>
AnyPublisher<Output> detail::PublisherOps<Derived, Output>::eraseToAnyPublisher() const {
    return AnyPublisher<Output>(self());
}

}  // namespace OrvoPlayback::platform
