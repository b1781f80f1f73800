#pragma once
// Work done once at start so that the front-end's first questions are
// answered at once: the token drivers loaded and scanned, the font list built.
// Both run on the worker pool, never on the GTK thread, and nobody waits for
// them: a command that asks meanwhile gets the scan cache or waits for the
// font list being built.
#include "runtime/runtime.hpp"

namespace shell {
class Window;
}

namespace run {

// Builds the process-wide font list and drops a copy of it.
void warm_up_fonts();
// Loads the drivers and scans for tokens once, dropping the list.
void warm_up_tokens();

// Queues the tokens job at once (the token screen asks first), and the fonts
// job once `main` has been mapped, or at once when it is not being shown:
// reading every font file would compete with the window's first showing for
// the disk and the processors, and only the stamp screen asks for the list.
// A job that cannot be queued is skipped: its work then happens on the first
// command that needs it. On the GTK thread.
void start_warm_ups(runtime::Workers& workers, shell::Window& main);

}  // namespace run
