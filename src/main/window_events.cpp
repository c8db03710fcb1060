#include "main/window_events.hpp"

#include "main/app_handle.hpp"

void window_event_handler(const platform::Window&, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  // The page reacts to the event alone and ignores its payload, which has
  // always been the text "blah".
  korvel::app_handle().emit("app-closing", Json("blah"));
}
