#pragma once
// Watches the driver folders beside the program with GIO file monitors, so
// that a token poll lists them only after they changed: a driver put into
// "pkcs11-drivers" while the program runs is found by the next scan without
// a restart, and an idle program never lists its folders.

namespace run {

// Starts watching; on the GTK main thread (the monitors report through its
// main loop). When a folder cannot be watched, nothing changes: every scan
// then lists the folders as before.
void watch_driver_folders();

}  // namespace run
