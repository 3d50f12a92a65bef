// kelvo-test-x-notepad OUT_DIR TITLE
//
// A tiny X application for the desktop tests: one 320×200 window titled
// TITLE (with _NET_WM_PID) showing a red square and the text typed so far.
// It appends what it receives to files in OUT_DIR, so a test can see what
// reached it: "typed" (the characters of key presses, Return as a newline)
// and "pointer" (one line per button press or release: "press|release
// BUTTON X Y" in window pixels). OUT_DIR/ready appears once it is shown.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kelvo-test-x-notepad OUT_DIR TITLE\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("kelvo-test-x-notepad: cannot open the display\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(display);
  const unsigned long white = WhitePixel(display, screen);
  const unsigned long black = BlackPixel(display, screen);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 40, 40, 320, 200, 0, black, white);
  XStoreName(display, window, argv[2]);
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, window, ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask);
  XMapWindow(display, window);

  XColor red;
  Colormap colours = DefaultColormap(display, screen);
  XAllocNamedColor(display, colours, "red", &red, &red);
  GC gc = XCreateGC(display, window, 0, nullptr);
  std::string typed;
  bool ready = false;
  auto append = [&dir](const char* file, const std::string& text) {
    if (std::FILE* out = std::fopen((dir + "/" + file).c_str(), "ab")) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
  };
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case Expose:
        XSetForeground(display, gc, red.pixel);
        XFillRectangle(display, window, gc, 140, 80, 40, 40);
        XSetForeground(display, gc, black);
        XDrawString(display, window, gc, 10, 20, typed.data(), static_cast<int>(typed.size()));
        XFlush(display);
        if (!ready) {
          ready = true;
          append("ready", "");
        }
        break;
      case KeyPress: {
        char text[32];
        KeySym sym = 0;
        const int n = XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
        std::string got(text, static_cast<std::size_t>(n > 0 ? n : 0));
        if (got == "\r") got = "\n";
        if (got.empty()) break;
        append("typed", got);
        if (got != "\n") typed += got;
        XClearArea(display, window, 0, 0, 0, 0, True);
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        append("pointer", std::string(event.type == ButtonPress ? "press " : "release ") +
                              std::to_string(event.xbutton.button) + " " + std::to_string(event.xbutton.x) + " " +
                              std::to_string(event.xbutton.y) + "\n");
        break;
      case MappingNotify:
        // xdotool maps spare keycodes for characters the keymap lacks.
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      default:
        break;
    }
  }
}
