#pragma once

// Keeps X protocol errors on the control connections from ending the process.

#include <X11/Xlib.h>

namespace tovalin::x11 {

// Errors on a registered display are ignored; errors on any other display go to the
// handler that was installed before. Call from the thread that opened `display`.
void ignore_errors_on(Display* display);
void forget_display(Display* display);

}  // namespace tovalin::x11
