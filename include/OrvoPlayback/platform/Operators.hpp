// The operators every stream offers: sink, scan, filter, map, compactMap and
// eraseToAnyPublisher. Each operator is one OperatorPublisher with its own step.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include "OrvoPlayback/platform/AnyCancellable.hpp"
#include "OrvoPlayback/platform/Receive.hpp"
#include "OrvoPlayback/platform/RunLoop.hpp"

namespace OrvoPlayback::platform {

template <class Output>
class AnyPublisher;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A function that makes a value of each input.
template <class F, class Input>
concept ValueFunction =
    std::invocable<F&, const Input&> && !std::is_void_v<std::invoke_result_t<F&, const Input&>>;

struct NoState {};

// One stage of a subscription: `step(state, value, downstream)` decides what, if
// anything, goes on downstream. The state belongs to this one subscription.
template <class Input, class State, class Step, class Downstream>
struct Stage {
    [[no_unique_address]] State state;
    [[no_unique_address]] Step step;
    Downstream downstream;
    void operator()(const Input& value) { step(state, value, downstream); }
};

template <class Upstream, class Output, class State, class Step>
class OperatorPublisher;

// Derived supplies `template <class D> AnyCancellable subscribe(D downstream) const`.
template <class Derived, class Output_>
class PublisherOps {
  public:
    using Output = Output_;

    // Effect: calls `receiveValue` with every value the stream delivers, on the
    //   delivering thread, until the returned token is destroyed or cancelled.
    //   A subscriber of a Published gets the current value inside this call
    //   (unless another thread is delivering: then right after, on that thread).
    // Throws: what `receiveValue` throws on that first value; the subscription is
    //   then not made.
    // Safety: any thread, also from inside a delivery.
    template <class F>
    requires std::invocable<F&, const Output&>
    [[nodiscard(
        "the subscription ends when the returned token is destroyed; keep it or store "
        "it")]] AnyCancellable
    sink(F&& receiveValue) const {
        return self().subscribe(std::decay_t<F>(std::forward<F>(receiveValue)));
    }

    // Emits function(accumulator, value) for every value and keeps it as the new
    // accumulator; the initial accumulator itself is never emitted. Each
    // subscription folds from `initial`.
    template <class Accumulator, class F>
    requires std::is_invocable_r_v<Accumulator, F&, const Accumulator&, const Output&>
    auto scan(Accumulator initial, F function) const& {
        return make<Accumulator>(self(), std::move(initial),
                                 scanStep<Accumulator>(std::move(function)));
    }
    // On a temporary, as in a chain: the stream moves into the new stage.
    template <class Accumulator, class F>
    requires std::is_invocable_r_v<Accumulator, F&, const Accumulator&, const Output&>
    auto scan(Accumulator initial, F function) && {
        return make<Accumulator>(moved(), std::move(initial),
                                 scanStep<Accumulator>(std::move(function)));
    }

    // Passes the values for which `predicate` holds.
    template <class P>
    requires std::predicate<P&, const Output&>
    auto filter(P predicate) const& {
        return make<Output>(self(), NoState{}, filterStep(std::move(predicate)));
    }
    template <class P>
    requires std::predicate<P&, const Output&>
    auto filter(P predicate) && {
        return make<Output>(moved(), NoState{}, filterStep(std::move(predicate)));
    }

    // Emits the result of `function` for every value.
    template <class F>
    requires ValueFunction<F, Output>
    auto map(F function) const& {
        return make<Mapped<F>>(self(), NoState{}, mapStep(std::move(function)));
    }
    template <class F>
    requires ValueFunction<F, Output>
    auto map(F function) && {
        return make<Mapped<F>>(moved(), NoState{}, mapStep(std::move(function)));
    }

    // Emits the present results of `function` and drops the absent ones.
    template <class F>
    requires IsOptional<std::invoke_result_t<F&, const Output&>>::value auto compactMap(
        F function) const& {
        return make<Present<F>>(self(), NoState{}, compactMapStep(std::move(function)));
    }
    template <class F>
    requires IsOptional<std::invoke_result_t<F&, const Output&>>::value auto compactMap(
        F function) && {
        return make<Present<F>>(moved(), NoState{}, compactMapStep(std::move(function)));
    }

    // The same stream behind a type that hides its composition.
    AnyPublisher<Output> eraseToAnyPublisher() const;

    // Effect: the same values, in the same order, but each subscriber runs on
    //   `executor`: the stream posts a job there, and the job calls the subscriber
    //   with the values that arrived meanwhile, at most kReceiveBatch of them,
    //   then posts itself again behind the executor's other jobs. One job at a
    //   time per subscription. Once the token is cancelled on the executor's
    //   thread, no queued value reaches the subscriber. What waits for the
    //   executor is not bounded: the executor must keep up. An executor that
    //   drops the job (a RunLoop destroyed or gone; any other executor destroying
    //   the job without calling it) ends the subscription: isActive() becomes
    //   false, what it holds is freed and later values are not kept (the rule is
    //   in Receive.hpp).
    // Throws: what posting throws, out of the call that posted: the write (as an
    //   observer's exception; on the first value, subscribe), or for a job posting
    //   itself again, the job. The values are kept and go with the next post.
    template <Executor E>
    auto receive(E executor) const {
        return ReceivePublisher<Derived, E>(self(), std::move(executor));
    }
    // The same on a RunLoop, without an allocation per value.
    auto receive(RunLoop& loop) const {
        return ReceivePublisher<Derived, RunLoop::Handle>(self(), loop.handle());
    }

  private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
    Derived&& moved() { return static_cast<Derived&&>(*this); }

    template <class F>
    using Present = typename std::invoke_result_t<F&, const Output&>::value_type;
    template <class F>
    using Mapped = std::decay_t<std::invoke_result_t<F&, const Output&>>;

    template <class Accumulator, class F>
    static auto scanStep(F function) {
        return [function = std::move(function)](Accumulator& accumulator, const Output& value,
                                                auto& downstream) {
            accumulator = function(std::as_const(accumulator), value);
            const Accumulator out = accumulator;  // a nested delivery may change it
            downstream(out);
        };
    }
    template <class P>
    static auto filterStep(P predicate) {
        return [predicate = std::move(predicate)](NoState&, const Output& value, auto& downstream) {
            if (predicate(value))
                downstream(value);
        };
    }
    template <class F>
    static auto mapStep(F function) {
        return [function = std::move(function)](NoState&, const Output& value, auto& downstream) {
            const Mapped<F> result = function(value);  // a value, not a reference into `value`
            downstream(result);
        };
    }
    template <class F>
    static auto compactMapStep(F function) {
        return [function = std::move(function)](NoState&, const Output& value, auto& downstream) {
            if (auto result = function(value))
                downstream(*result);
        };
    }

    // `upstream` is a copy of this stream, or this stream moved.
    template <class Out, class State, class Step>
    static OperatorPublisher<Derived, Out, State, Step> make(Derived upstream, State state,
                                                             Step step) {
        return {std::move(upstream), std::move(state), std::move(step)};
    }
};

template <class Upstream, class Output, class State, class Step>
class OperatorPublisher
    : public PublisherOps<OperatorPublisher<Upstream, Output, State, Step>, Output> {
  public:
    OperatorPublisher(Upstream upstream, State initial, Step step)
        : upstream_(std::move(upstream)), initial_(std::move(initial)), step_(std::move(step)) {}

    template <class D>
    [[nodiscard("the subscription ends when the returned token is destroyed")]] AnyCancellable
    subscribe(D downstream) const {
        return upstream_.subscribe(Stage<typename Upstream::Output, State, Step, D>{
            initial_, step_, std::move(downstream)});
    }

  private:
    Upstream upstream_;
    [[no_unique_address]] State initial_;
    Step step_;
};

}  // namespace detail
}  // namespace OrvoPlayback::platform
