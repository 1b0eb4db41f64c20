// The main window: its saved geometry, its events, and the reload of a page
// hidden for long.
#pragma once

#include <cstdint>

#include "fw/app.hpp"

namespace ivlo {

void cancel_main_recycle(const fw::App& app);
void toggle_main_window(const fw::App& app);
// Seconds before a hidden main page is reloaded, from IVLO_MAIN_RECYCLE_SECS.
uint64_t main_recycle_delay_secs(const char* text);
void window_event_handler(fw::Window& w, fw::WindowEvent& ev);
void restore_main_window_geometry(const fw::App& app, fw::Window& main);

}  // namespace ivlo
