#pragma once
// The process entry routine: logging, environment, key files, backend mode, the
// embedded start-up, and then the desktop window on the main thread (or, without a
// display, a headless wait for SIGINT or SIGTERM). A start-up failure shows the
// failure dialog (on standard error without a display) and exits with status 1.

namespace zarvo_desktop {

void run();

}  // namespace zarvo_desktop
