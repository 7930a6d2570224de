// The MPRIS bridge under a flood: a player that publishes 10^6 states in a burst,
// on a private session bus with a desktop listening.
//
// Targets, and why: the bridge keeps only the latest pending status and item, so
//   - rss_growth_mib and live_heap_growth_bytes (the process's RSS and the C++
//     heap held after the flood, against before it) stay flat: under 1 MiB of
//     RSS and 64 KiB of heap, where a queue of every state grew by about 2 KB per
//     state (about 2 GiB for this flood);
//   - properties_changed_per_state stays far below 1 (about the bridge's drains
//     per state), since a desktop needs only the latest value, not every flicker;
//   - get_after_flood_ms, the bus's answer to a Get of PlaybackStatus sent when
//     the flood ends, stays under 100 ms: the backlog is one value per kind, so
//     the bridge's thread answers at once; the answer is the flood's last state.
// Each iteration is one flood; the counters are per flood.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "CountingAllocator.hpp"
#include "MprisSupport.hpp"
#include "OrvoPlayback/Mpris/Bridge.hpp"

namespace {

using OrvoMprisTest::ChangeListener;
using OrvoMprisTest::DrivenPlayback;
using OrvoMprisTest::PrivateBus;
using OrvoPlayback::PlaybackItem;
using OrvoPlayback::PlayerState;

constexpr int kStates = 1'000'000;

// Resident set size now, in bytes.
double rssBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// PlaybackStatus over the bus, as a desktop asks for it.
std::string statusOverTheBus(GDBusConnection* connection, const std::string& busName) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, busName.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", "PlaybackStatus"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (!reply) {
        std::string reason = error->message;
        g_clear_error(&error);
        throw std::runtime_error("Get failed: " + reason);
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string status = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return status;
}

// range(0): 0 for states only, 1 for a new current item with every state.
void BM_MprisFlood(benchmark::State& state) {
    const bool withItems = state.range(0) == 1;
    PrivateBus bus;
    ChangeListener listener(bus.address(), false);
    auto playback = std::make_shared<DrivenPlayback>();
    OrvoPlayback::RunLoop loop;  // no commands come: nothing to drain
    OrvoPlayback::Mpris::Options options;
    options.name = "orvobench";
    options.identity = "Orvo Bench";
    OrvoPlayback::Mpris::Bridge bridge(playback, loop, options);
    GDBusConnection* desktop = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!desktop) {
        state.SkipWithError("no connection to the private bus");
        return;
    }
    const PlaybackItem items[] = {PlaybackItem("first"), PlaybackItem("second")};
    // The first flood grows what any run grows once (GLib's caches, the bus's
    // buffers); the figures come from the floods after it.
    auto flood = [&] {
        for (int i = 0; i < kStates; ++i) {
            if (withItems)
                playback->publishItem(items[i % 2]);
            playback->publish(i % 2 ? PlayerState::paused : PlayerState::playing);
        }
    };
    flood();
    statusOverTheBus(desktop, bridge.busName());

    double changes = 0, rssGrowth = 0, heapGrowth = 0, getMs = 0, floods = 0, floodMs = 0,
           settleMs = 0;
    for (auto _ : state) {
        const std::size_t changesBefore = listener.count();
        const double rssBefore = rssBytes();
        const auto heapBefore = OrvoPlayback::TestSupport::liveBytes();
        const auto start = std::chrono::steady_clock::now();
        flood();
        const auto end = std::chrono::steady_clock::now();
        floodMs += std::chrono::duration<double, std::milli>(end - start).count();
        const std::string status = statusOverTheBus(desktop, bridge.busName());
        getMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - end)
                     .count();
        if (status != "Playing" && status != "Paused")
            state.SkipWithError(("unexpected status " + status).c_str());
        // The desktop has the last values: the flood ends on paused, and on the
        // second item.
        const bool settled = listener.waitUntil([&](const std::vector<std::string>& latest) {
            bool paused = false, second = !withItems;
            for (const auto& change : latest) {
                paused = paused || change == "PlaybackStatus='Paused'";
                second = second || (change.rfind("Metadata=", 0) == 0 &&
                                    change.find("'second'") != std::string::npos);
            }
            return paused && second;
        });
        if (!settled)
            state.SkipWithError("the desktop never got the flood's last values");
        settleMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - end)
                .count();
        rssGrowth += rssBytes() - rssBefore;
        heapGrowth += static_cast<double>(OrvoPlayback::TestSupport::liveBytes() - heapBefore);
        changes += static_cast<double>(listener.count() - changesBefore);
        floods += 1;
    }
    g_dbus_connection_close_sync(desktop, nullptr, nullptr);
    g_object_unref(desktop);
    const double states = floods * kStates;
    state.counters["properties_changed_per_state"] = changes / states;
    state.counters["rss_growth_mib"] = rssGrowth / floods / (1024.0 * 1024.0);
    state.counters["live_heap_growth_bytes"] = heapGrowth / floods;
    state.counters["get_after_flood_ms"] = getMs / floods;
    state.counters["states_per_flood"] = kStates;
    // For the record: the flood itself, and from its end until the desktop has
    // the last state.
    state.counters["flood_ms"] = floodMs / floods;
    state.counters["settle_ms"] = settleMs / floods;
}
BENCHMARK(BM_MprisFlood)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
