#pragma once
// The tray animation's frames painted by the animation thread itself, on a connection of its
// own to the X server: a step then costs that thread one write and never wakes the event loop.
// The event loop hands over where to paint (the icon's window, the image's place in it) and the
// frames, once it has painted a frame there itself; it takes the canvas back before it paints
// anything else on the icon.

#include <cstdint>
#include <string>
#include <vector>

namespace pm::gtk {

struct TrayCanvas {
  struct Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;  // premultiplied ARGB, one word a pixel, rows unpadded
  };
  std::string display;       // the X display's name
  std::uint32_t window = 0;  // the icon's X window
  std::uint32_t visual = 0;  // that window's visual
  int x = 0;                 // the image's place in the window
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<Frame> frames;  // by frame number
};

// Hands the canvas to the animation thread. The frames reach the X server on the first paint.
// Event-loop thread.
void set_tray_canvas(TrayCanvas canvas);
// Takes the canvas back: when this returns, every frame painted before is on the screen, so a
// repaint by the event loop that follows covers it. Nothing happens without a canvas.
// Event-loop thread.
void drop_tray_canvas();
// Paints frame `frame` on the canvas, centred in the image's place and clipped to it, over the
// window's own background. False when there is no canvas or the frame is not in it (the event
// loop paints then), and once the window has gone (an X error, taken as a value: the canvas is
// dropped). Any thread; never waits for the X server.
bool paint_tray_canvas(int frame);
// The frame the canvas painted last; -1 when it painted nothing since it was handed over. With
// `on_screen`, waits until the X server has painted it. Any thread.
int tray_canvas_frame(bool on_screen);

}  // namespace pm::gtk
