#pragma once

#include <cstdint>
#include <string>

namespace kelvo_ui {

enum class ResizeEdge : std::uint8_t { Top, Bottom, Left, Right, TopLeft, TopRight, BottomLeft, BottomRight };

// What a frameless window's own chrome asks of the platform window that
// hosts it. The Qt host implements it over QWindow; tests use a recorder.
class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  // Hands the pointer gesture under way to the window manager.
  virtual void start_move() = 0;
  virtual void start_resize(ResizeEdge edge) = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_fullscreen() const { return false; }
  virtual bool is_active() const = 0;
  virtual void close() = 0;
  virtual void set_title(const std::string& title) = 0;
};

}  // namespace kelvo_ui
