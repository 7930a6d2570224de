#include "Engine.hpp"

#include "TsanHints.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace OrvoPlayback::GStreamer::detail {
namespace {

// The engines' threads that have not ended yet, so that a process can wait for
// those that were detached.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t count = 0;
};

LiveThreads& liveThreads() {
    static auto* threads = new LiveThreads;  // never destroyed: threads may outlive main
    return *threads;
}

}  // namespace

std::string describe(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

std::shared_ptr<Engine> Engine::start(Player::Options options) {
    auto engine = std::make_shared<Engine>(std::move(options));
    {
        std::lock_guard lock(liveThreads().mutex);
        ++liveThreads().count;
    }
    // The thread holds the engine until it has torn the pipeline down.
    engine->thread_ = std::thread([self = engine]() mutable {
        self->run();
        self.reset();
        auto& threads = liveThreads();
        std::lock_guard lock(threads.mutex);
        --threads.count;
        threads.ended.notify_all();
    });
    return engine;
}

bool Engine::waitForStoppedThreads(std::chrono::milliseconds timeout) {
    auto& threads = liveThreads();
    std::unique_lock lock(threads.mutex);
    return threads.ended.wait_for(lock, timeout, [&] { return threads.count == 0; });
}

Engine::Engine(Player::Options options) : options_(std::move(options)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    if (!buildPipeline())
        state_.set(PlayerState::failure);
    tsanRelease(this);  // see StreamingCall
}

Engine::~Engine() {
    // Only when the thread never ran: it tears the pipeline down itself.
    if (playbin_) {
        gst_element_set_state(playbin_, GST_STATE_NULL);
        gst_object_unref(playbin_);
    }
    if (writer_)
        writer_->close();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::string Engine::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void Engine::post(Command command) {
    bool schedule;
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
        schedule = !std::exchange(drainScheduled_, true);
    }
    if (schedule) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &Engine::drain, this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }
}

gboolean Engine::drain(gpointer self) {
    auto& engine = *static_cast<Engine*>(self);
    for (;;) {
        Command command;
        {
            std::lock_guard lock(engine.mutex_);
            // Once the player is gone, its calls still queued are dropped and the
            // loop ends.
            if (engine.closed()) {
                engine.commands_.clear();
                engine.drainScheduled_ = false;
                g_main_loop_quit(engine.loop_);
                return G_SOURCE_REMOVE;
            }
            if (engine.commands_.empty()) {
                engine.drainScheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            command = std::move(engine.commands_.front());
            engine.commands_.pop_front();
        }
        try {
            engine.settleSourceCheck();
            command(engine);
        } catch (...) {
            // Out of memory while handling a call: nothing on this thread could
            // report it better than failure.
            engine.fail(engine.currentSongId(), describe(std::current_exception()));
        }
    }
}

void Engine::close() {
    closed_.store(true, std::memory_order_release);
    post([](Engine&) {});  // wakes the loop, which then ends

    if (std::this_thread::get_id() == thread_.get_id())
        thread_.detach();  // the thread finishes the teardown when this delivery returns
    else if (thread_.joinable())
        thread_.join();
}

void Engine::run() {
    loopThread_.store(std::this_thread::get_id(), std::memory_order_release);
    g_main_context_push_thread_default(context_);
    if (playbin_) {
        GstBus* bus = gst_element_get_bus(playbin_);
        gst_bus_add_watch(bus, &Engine::onBusMessage, this);
        const auto period = std::clamp<std::int64_t>(options_.noDataTimeout.count() / 8, 10, 500);
        watchdog_ = g_timeout_source_new(static_cast<guint>(period));
        g_source_set_callback(watchdog_, &Engine::onWatchdog, this, nullptr);
        g_source_attach(watchdog_, context_);
        g_main_loop_run(loop_);
        g_source_destroy(watchdog_);
        g_source_unref(watchdog_);
        watchdog_ = nullptr;
        gst_element_set_state(playbin_, GST_STATE_NULL);
        // The streaming threads have stopped: freeing the engine comes after all
        // they did, for ThreadSanitizer too (see StreamingCall).
        tsanAcquire(this);
        endSource();
        gst_bus_remove_watch(bus);
        gst_object_unref(bus);
        gst_object_unref(playbin_);
        playbin_ = nullptr;
    } else {
        g_main_loop_run(loop_);
    }
    if (writer_)
        writer_->close();
    {
        std::lock_guard lock(mutex_);
        commands_.clear();
    }
    g_main_context_pop_thread_default(context_);
}

void Engine::fail(const std::string& songId, const std::string& reason) {
    const std::string song = songId;  // reset() may end the song it refers to
    if (playbin_)
        reset();
    wantPlaying_ = false;
    if (writer_)
        writer_->update();
    std::string text = song.empty() ? reason : song + ": " + reason;
    {
        std::lock_guard lock(mutex_);
        lastError_ = text;
    }
    if (!closed()) {
        try {
            failureReason_.set(std::move(text));  // before the state, as promised
        } catch (...) {
            // As for a state.
        }
    }
    if (options_.log && !closed())
        options_.log->failed(song, reason);
    publish(PlayerState::failure);
}

void Engine::publish(PlayerState state) {
    if (closed())
        return;
    try {
        state_.set(state);
    } catch (...) {
        // An observer's exception comes out of the write that made it; on the
        // player's thread there is no caller to give it to.
    }
}

void Engine::report(std::optional<QueuePosition> position) {
    if (closed())
        return;
    try {
        position_.set(position);
    } catch (...) {
        // As for a state.
    }
}

}  // namespace OrvoPlayback::GStreamer::detail
