// LeakSanitizer hints that work in every build of the library, also in one built
// without it inside an application built with it (see LeakHints.cpp).
#pragma once

namespace OrvoPlayback::GStreamer::detail {

// Tells LeakSanitizer, where it runs, to ignore the array of quarks that GLib
// abandons on purpose once its quarks outgrow it. Called once, before the first
// pipeline.
void ignoreGlibsQuarkArray();

}  // namespace OrvoPlayback::GStreamer::detail
