#pragma once

// Closing the main window hides the application; URLs opened with the
// application go to the page, or wait for it on a cold start.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/Shell.hpp"

namespace app_lib {

struct ColdStartUrls {
    std::mutex mutex;
    std::vector<std::string> urls;  // serialised by the URL Standard
};

// The URLs of the last hand-over that came before the window "main" existed.
// Created on first use, never freed.
std::shared_ptr<ColdStartUrls>& COLD_START_URLS();

// Main thread: window-event listener.
void handle_window_event(const platform::shell::ShellWindow& window,
                         const platform::shell::WindowEvent& event);

// Main thread: run-event callback.
void handle_run_event(const platform::shell::ShellHandle& handle,
                      const platform::shell::RunEvent& event);

// The body of "get_cold_start_urls": the stored URLs, once; the store is
// empty afterwards.
std::vector<std::string> get_cold_start_urls();

// The body of "show_app": unhides the application and focuses `window`.
void show_app(platform::shell::ShellHandle handle, platform::shell::ShellWindow window);

}  // namespace app_lib
