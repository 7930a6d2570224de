// The process's audio session, its replaceable backend and the test kit's
// recording backend.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"
#include "OrvoPlayback/platform/AudioSession.hpp"

using namespace OrvoPlayback::platform;
using OrvoPlayback::Testing::AudioSessionCall;
using OrvoPlayback::Testing::RecordingAudioSessionBackend;
using OrvoPlayback::Testing::ScopedAudioSessionBackend;

namespace {

// A backend that answers as it is told: a given outcome, or an exception.
class ScriptedBackend final : public AudioSessionBackend {
  public:
    // The two throwing answers are separate because throwOther throws an int, which a handler for
    // std::exception alone would let through.
    enum class Answer { succeed, fail, throwStd, throwOther };
    explicit ScriptedBackend(Answer answer) : answer_(answer) {}

    bool setCategory(AudioSessionCategory, AudioSessionMode, AudioSessionOptions,
                     AudioSessionError& error) override {
        return answer(error);
    }
    bool setActive(bool, AudioSessionOptions, AudioSessionError& error) override {
        return answer(error);
    }

  private:
    bool answer(AudioSessionError& error) {
        switch (answer_) {
            case Answer::succeed:
                return true;
            case Answer::fail:
                // The only answer for which the backend fills the error itself. When it throws,
                // the error is still untouched, and the session has to fill it.
                error = {42, "refused by the device"};
                return false;
            case Answer::throwStd:
                throw std::runtime_error("backend exploded");
            case Answer::throwOther:
                throw 7;
        }
        // Not reached for the four enumerators; it gives the function a result on every path.
        return false;
    }
    Answer answer_;
};

// The tests need a value that differs from none, so that options lost or mixed up on the way are
// noticed.
const auto kSomeOptions = static_cast<AudioSessionOptions>(0x5);

}  // namespace

TEST(AudioSessionSharedInstance, IsOneObjectAndCountsEveryRequest) {
    auto backend = std::make_shared<RecordingAudioSessionBackend>();
    ScopedAudioSessionBackend installed(backend);
    // The counter belongs to the whole process and other tests add to it, so only the difference
    // from here means anything.
    const auto before = AudioSession::sharedInstanceRequests();

    AudioSession& first = AudioSession::sharedInstance();
    AudioSession& second = AudioSession::sharedInstance();
    AudioSession& third = AudioSession::sharedInstance();

    EXPECT_EQ(&first, &second);
    EXPECT_EQ(&second, &third);
    EXPECT_EQ(AudioSession::sharedInstanceRequests() - before, 3u);
    EXPECT_EQ(backend->count(AudioSessionCall::Kind::sharedInstance), 3u);
    // Requests for the shared instance appear in calls() and count(), but operations() leaves them
    // out.
    EXPECT_TRUE(backend->operations().empty());
}

TEST(AudioSessionCalls, PassTheirArgumentsToTheBackendInOrder) {
    auto backend = std::make_shared<RecordingAudioSessionBackend>();
    ScopedAudioSessionBackend installed(backend);
    auto& session = AudioSession::sharedInstance();

    EXPECT_TRUE(session.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                    AudioSessionOptions::none));
    EXPECT_TRUE(session.setActive(true, kSomeOptions));
    EXPECT_TRUE(
        session.setCategory(AudioSessionCategoryAmbient, AudioSessionModeDefault, kSomeOptions));
    EXPECT_TRUE(session.setActive(false, AudioSessionOptions::none));

    using Kind = AudioSessionCall::Kind;
    // The last two flags of a written-out entry are the requested active state and whether the
    // call succeeded; setCategory carries false for the first. The helper functions stand for
    // calls made with no options. sharedInstance appears once because the session was fetched once
    // and then reused.
    EXPECT_EQ(
        backend->calls(),
        (std::vector<AudioSessionCall>{
            AudioSessionCall::sharedInstance(),
            AudioSessionCall::setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault),
            {Kind::setActive, {}, {}, kSomeOptions, true, true},
            {Kind::setCategory, AudioSessionCategoryAmbient, AudioSessionModeDefault, kSomeOptions,
             false, true},
            AudioSessionCall::setActive(false),
        }));
}

TEST(AudioSessionCalls, ReturnTheBackendsFlagAndFillTheErrorOnFailure) {
    using Answer = ScriptedBackend::Answer;
    struct OutcomeCase {
        Answer answer;
        bool succeeds;
        const char* what;
    };
    const OutcomeCase cases[] = {
        {Answer::succeed, true, "success"},
        {Answer::fail, false, "refusal"},
        {Answer::throwStd, false, "std::exception"},
        {Answer::throwOther, false, "other exception"},
    };
    // Fetched before any scripted backend is installed: the session looks up its backend on each
    // call, so this one reference serves all the cases.
    auto& session = AudioSession::sharedInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one iteration, so each case puts the earlier backend back before the next one
        // installs its own.
        ScopedAudioSessionBackend installed(std::make_shared<ScriptedBackend>(c.answer));

        AudioSessionError categoryError, activeError;
        EXPECT_EQ(session.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                      AudioSessionOptions::none, &categoryError),
                  c.succeeds);
        EXPECT_EQ(session.setActive(true, AudioSessionOptions::none, &activeError), c.succeeds);
        for (const auto* error : {&categoryError, &activeError}) {
            if (c.succeeds) {
                EXPECT_EQ(error->code, 0);
                EXPECT_TRUE(error->message.empty());
            } else {
                // Either field will do: a refusal brings the code 42, while for an exception that
                // carries no text only some sign of failure is required.
                EXPECT_TRUE(error->code != 0 || !error->message.empty()) << "error left empty";
            }
        }
        if (c.answer == Answer::fail) {
            EXPECT_EQ(categoryError.code, 42);
            EXPECT_EQ(activeError.message, "refused by the device");
        }
        // The text of a std::exception must arrive in the error's message unchanged.
        if (c.answer == Answer::throwStd) {
            EXPECT_EQ(categoryError.message, "backend exploded");
        }

        // Without a place for the error the outcome is the same.
        EXPECT_EQ(session.setActive(false, AudioSessionOptions::none), c.succeeds);
        EXPECT_EQ(session.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                      AudioSessionOptions::none),
                  c.succeeds);
    }
}

TEST(AudioSessionDefaultBackend, KeepsCategoryModeOptionsAndActiveFlag) {
    auto memory = std::make_shared<InMemoryAudioSessionBackend>();
    const auto initial = memory->snapshot();
    EXPECT_EQ(initial.category, AudioSessionCategoryAmbient);
    EXPECT_EQ(initial.mode, AudioSessionModeDefault);
    EXPECT_EQ(initial.options, AudioSessionOptions::none);
    EXPECT_FALSE(initial.active);

    // The memory pointer is kept as well, because the session offers calls only and the stored
    // settings are read through snapshot().
    ScopedAudioSessionBackend installed(memory);
    auto& session = AudioSession::sharedInstance();
    ASSERT_TRUE(
        session.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault, kSomeOptions));
    ASSERT_TRUE(session.setActive(true, AudioSessionOptions::none));
    auto now = memory->snapshot();
    EXPECT_EQ(now.category, AudioSessionCategoryPlayback);
    EXPECT_EQ(now.mode, AudioSessionModeDefault);
    // Still the options given to setCategory: the none passed to setActive afterwards must not
    // overwrite them.
    EXPECT_EQ(now.options, kSomeOptions);
    EXPECT_TRUE(now.active);

    ASSERT_TRUE(session.setActive(false, kSomeOptions));
    now = memory->snapshot();
    EXPECT_FALSE(now.active);
    EXPECT_EQ(now.category, AudioSessionCategoryPlayback) << "deactivation keeps the category";
}

// Back and forth between settings, and settings equal to the current ones but
// made from other strings: the snapshot always shows the last ones set.
TEST(AudioSessionDefaultBackend, FollowsEveryChangeAndItsReturn) {
    InMemoryAudioSessionBackend memory;
    AudioSessionError error;
    // A copy of the name in storage of its own, so the category made from it equals the constant
    // only if the characters are compared and not their addresses.
    const std::string playback(AudioSessionCategoryPlayback.name);  // equal, elsewhere
    const AudioSessionCategory sameAsPlayback{playback};
    struct Set {
        AudioSessionCategory category;
        AudioSessionOptions options;
    };
    // Each step differs from the one before in its own way: the second changes the options alone,
    // the third changes both, the fourth returns to playback through the copied name, and the
    // fifth sets the same values again through the constant. A backend that skips a change it
    // takes for a repeat would fail here.
    const Set steps[] = {
        {AudioSessionCategoryPlayback, AudioSessionOptions::none},
        {AudioSessionCategoryPlayback, kSomeOptions},
        {AudioSessionCategoryAmbient, AudioSessionOptions::none},
        {sameAsPlayback, kSomeOptions},
        {AudioSessionCategoryPlayback, kSomeOptions},
        {AudioSessionCategoryAmbient, AudioSessionOptions::none},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(
            memory.setCategory(step.category, AudioSessionModeDefault, step.options, error));
        const auto now = memory.snapshot();
        EXPECT_EQ(now.category, step.category);
        EXPECT_EQ(now.options, step.options);
    }
}

// One thread switches between two settings while another reads: every snapshot is
// one of the two, whole. Bounded by kSwitches; meant for ThreadSanitizer.
TEST(AudioSessionDefaultBackend, SnapshotDuringChangesIsOneSettingWhole) {
    constexpr int kSwitches = 20000;
    InMemoryAudioSessionBackend memory;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        AudioSessionError error;
        for (int i = 0; i < kSwitches; ++i) {
            // Category and options change together in every switch, so one field from each
            // setting, such as playback with none, can only come from a read in the middle of a
            // change.
            if (i % 2 == 0)
                memory.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                   kSomeOptions, error);
            else
                memory.setCategory(AudioSessionCategoryAmbient, AudioSessionModeDefault,
                                   AudioSessionOptions::none, error);
        }
        done.store(true);
    });
    int torn = 0;
    while (!done.load()) {
        // A snapshot taken before the first switch is whole as well: a fresh backend starts with
        // ambient and none, which is the second setting.
        const auto now = memory.snapshot();
        const bool first =
            now.category == AudioSessionCategoryPlayback && now.options == kSomeOptions;
        const bool second =
            now.category == AudioSessionCategoryAmbient && now.options == AudioSessionOptions::none;
        torn += (first || second) ? 0 : 1;
    }
    // Joined before the check, since a std::thread destroyed while still joinable ends the
    // process.
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(AudioSessionBackendSwap, SetBackendReturnsThePreviousOneAndNullRestoresADefault) {
    auto recording = std::make_shared<RecordingAudioSessionBackend>();
    // The returned pointer is kept to the end, where it goes back in, so that later tests find the
    // backend they would have had.
    const auto original = AudioSession::setBackend(recording);
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(AudioSession::backend(), recording);

    const auto replaced = AudioSession::setBackend(nullptr);
    EXPECT_EQ(replaced, recording);
    const auto restored = AudioSession::backend();
    ASSERT_NE(restored, nullptr);
    // The cast tells which kind of backend null brought back, and gives access to the snapshot
    // that proves the calls go there.
    auto memory = std::dynamic_pointer_cast<InMemoryAudioSessionBackend>(restored);
    ASSERT_NE(memory, nullptr) << "the default backend keeps state in memory";

    auto& session = AudioSession::sharedInstance();
    EXPECT_TRUE(session.setActive(true, AudioSessionOptions::none));
    EXPECT_TRUE(memory->snapshot().active);
    // The recorder was installed only while no call was made, so any entry would have come from a
    // call after its replacement.
    EXPECT_TRUE(recording->operations().empty()) << "the replaced backend is no longer called";

    AudioSession::setBackend(original);
}

TEST(AudioSessionBackendSwap, ScopedBackendPutsThePreviousOneBack) {
    const auto before = AudioSession::backend();
    {
        ScopedAudioSessionBackend installed(std::make_shared<RecordingAudioSessionBackend>());
        // Shows that the exchange took effect, without which the equality after the block would
        // prove nothing.
        EXPECT_NE(AudioSession::backend(), before);
    }
    EXPECT_EQ(AudioSession::backend(), before);
}

TEST(RecordingAudioSessionBackend, RecordsInOrderAndFailsOnRequest) {
    auto backend = std::make_shared<RecordingAudioSessionBackend>();
    ScopedAudioSessionBackend installed(backend);
    auto& session = AudioSession::sharedInstance();
    AudioSessionError error;

    // The switch stays on until it is turned off again, so each kind of failure is set, tried and
    // cleared before the next.
    backend->failSetCategory(true);
    EXPECT_FALSE(session.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                     AudioSessionOptions::none, &error));
    EXPECT_NE(error.code, 0);
    backend->failSetCategory(false);
    EXPECT_TRUE(session.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                    AudioSessionOptions::none));

    backend->failActivation(true);
    EXPECT_FALSE(session.setActive(true, AudioSessionOptions::none));
    // A refused activation must not count as active, even though the call itself was recorded.
    EXPECT_FALSE(backend->isActive());
    EXPECT_TRUE(session.setActive(false, AudioSessionOptions::none)) << "only activation fails";
    backend->failActivation(false);
    EXPECT_TRUE(session.setActive(true, AudioSessionOptions::none));
    EXPECT_TRUE(backend->isActive());

    backend->failDeactivation(true);
    EXPECT_FALSE(session.setActive(false, AudioSessionOptions::none));
    EXPECT_TRUE(backend->isActive()) << "a failed deactivation leaves it active";
    EXPECT_TRUE(session.setActive(true, AudioSessionOptions::none)) << "only deactivation fails";

    const auto playback =
        AudioSessionCall::setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault);
    const auto refusedPlayback =
        AudioSessionCall::setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault, false);
    // Refused calls are recorded too, in their place, with success set to false: the second
    // argument of setActive, the third of setCategory. The seven entries are the two category
    // calls followed by the five setActive calls made above.
    const std::vector<AudioSessionCall> expected{
        refusedPlayback,
        playback,
        AudioSessionCall::setActive(true, false),
        AudioSessionCall::setActive(false),
        AudioSessionCall::setActive(true),
        AudioSessionCall::setActive(false, false),
        AudioSessionCall::setActive(true),
    };
    EXPECT_EQ(backend->operations(), expected);
    auto withRequest = expected;
    // The session was fetched once, after the recorder was installed and before any operation, so
    // its request comes first in the full log.
    withRequest.insert(withRequest.begin(), AudioSessionCall::sharedInstance());
    EXPECT_EQ(backend->calls(), withRequest);
    EXPECT_EQ(backend->count(AudioSessionCall::Kind::setActive), 5u);

    backend->clear();
    EXPECT_TRUE(backend->calls().empty());
}

TEST(AudioSessionThreads, CallsFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    auto backend = std::make_shared<RecordingAudioSessionBackend>();
    ScopedAudioSessionBackend installed(backend);
    const auto requestsBefore = AudioSession::sharedInstanceRequests();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto& session = AudioSession::sharedInstance();
                // Failures are only counted here and checked after the join, which keeps the
                // threads to the calls under test.
                if (!session.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                         AudioSessionOptions::none))
                    ++failures;
                // Threads with an even and an odd number ask for opposite states in the same
                // round, so activations and deactivations meet.
                if (!session.setActive((i + t) % 2 == 0, AudioSessionOptions::none))
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();

    // Six threads of 300 rounds, each making one request, one setCategory and one setActive: 1800
    // of each kind. A lower count would mean that an entry was lost between threads.
    const auto total = static_cast<std::size_t>(kThreads * kRounds);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(AudioSession::sharedInstanceRequests() - requestsBefore, total);
    EXPECT_EQ(backend->count(AudioSessionCall::Kind::sharedInstance), total);
    EXPECT_EQ(backend->count(AudioSessionCall::Kind::setCategory), total);
    EXPECT_EQ(backend->count(AudioSessionCall::Kind::setActive), total);
}

TEST(AudioSessionThreads, SwappingBackendsWhileCallsRun) {
    constexpr int kRounds = 300;
    const auto original = AudioSession::backend();
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                if (!AudioSession::sharedInstance().setActive(i % 2 == 0,
                                                              AudioSessionOptions::none))
                    ++failures;
        });
    std::thread swapper([&] {
        // Even rounds pass null, which installs a default backend, and odd ones a fresh recorder.
        // The replaced backend may lose its last outside owner while a caller is still inside it,
        // so a running call needs a reference of its own.
        for (int i = 0; i < kRounds; ++i)
            AudioSession::setBackend(i % 2 ? std::make_shared<RecordingAudioSessionBackend>()
                                           : nullptr);
    });
    for (auto& t : callers)
        t.join();
    swapper.join();
    // Only after the swapper has been joined; earlier, one of its later rounds could replace the
    // original again.
    AudioSession::setBackend(original);
    EXPECT_EQ(failures.load(), 0) << "every backend installed here succeeds";
}

// A call that started on a backend finishes there, even once that backend has been
// replaced and dropped by everyone else.
TEST(AudioSessionThreads, RunningCallFinishesOnTheBackendItStartedWith) {
    // Holds a call inside setActive: it reports through entered that the call has arrived, then
    // waits until the test sets released. That gives the test a known moment at which to swap
    // backends.
    class BlockingBackend final : public AudioSessionBackend {
      public:
        bool setCategory(AudioSessionCategory, AudioSessionMode, AudioSessionOptions,
                         AudioSessionError&) override {
            return true;
        }
        bool setActive(bool, AudioSessionOptions, AudioSessionError&) override {
            {
                std::unique_lock lock(mutex);
                entered = true;
                changed.notify_all();
                // Waiting gives up the mutex, so the test can take it and set released. The
                // condition is checked before the first wait and after every wake-up, so neither
                // an early release nor a spurious wake-up goes wrong.
                changed.wait(lock, [&] { return released; });
            }
            // Touches the object after the wait, when the session has long moved to another
            // backend; it relies on the running call still owning this one.
            ++calls;
            return true;
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, released = false;
        std::atomic<int> calls{0};
    };
    const auto original = AudioSession::backend();
    auto blocking = std::make_shared<BlockingBackend>();
    // Observes the backend's lifetime without extending it.
    std::weak_ptr<BlockingBackend> watch = blocking;
    AudioSession::setBackend(blocking);
    auto* raw = blocking.get();
    // From here the session is the only owner, and later the running call. The raw pointer is
    // valid just as long as one of them holds on, so it is not used after the release below.
    blocking.reset();

    bool result = false;
    std::thread caller([&] {
        result = AudioSession::sharedInstance().setActive(true, AudioSessionOptions::none);
    });
    {
        std::unique_lock lock(raw->mutex);
        // Without this wait the swap could come before the call had picked its backend, and the
        // call would go to the recorder instead.
        raw->changed.wait(lock, [&] { return raw->entered; });
    }
    auto recording = std::make_shared<RecordingAudioSessionBackend>();
    AudioSession::setBackend(recording);
    EXPECT_FALSE(watch.expired()) << "the running call keeps its backend";
    {
        std::lock_guard lock(raw->mutex);
        raw->released = true;
        // Notified with the mutex held: the blocked call cannot return from its wait until the
        // mutex is free, so the backend cannot be destroyed while notify_all is still running on
        // its condition variable.
        raw->changed.notify_all();
    }
    // The join also makes it correct to read result, a plain bool written by the other thread.
    caller.join();

    EXPECT_TRUE(result);
    // The finished call held the last reference, so the replaced backend is gone as soon as that
    // call is over.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(recording->operations().empty());
    AudioSession::setBackend(original);
}
