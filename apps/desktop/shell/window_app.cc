#include "window_app.h"

#include <string>
#include <system_error>
#include <utility>

#include "velmora/app/after_song_setting.h"
#include "velmora/app/audio_commands.h"
#include "velmora/app/audio_events.h"
#include "velmora/app/library_commands.h"
#include "velmora/app/product_info.h"
#include "velmora/app/show_events.h"
#include "velmora/app/show_state_file.h"
#include "velmora/app/view_setting.h"
#include "velmora/platform.h"

namespace velmora::shell {

std::variant<std::unique_ptr<WindowApp>, app::StartupFailure> start_window_app(
    std::shared_ptr<pedals::EventSink> events, std::ostream& err) {
  auto data_folder = app::default_data_folder();
  if (!data_folder) return app::StartupFailure{"app data dir", data_folder.error().printed()};
  auto started = app::start_app(*data_folder, err);
  if (auto* failure = std::get_if<app::StartupFailure>(&started)) return std::move(*failure);

  auto window_app = std::make_unique<WindowApp>();
  window_app->state = std::get<std::shared_ptr<app::AppState>>(std::move(started));
  const std::shared_ptr<app::AppState>& state = window_app->state;
  {
    std::error_code error;
    std::filesystem::path start = state->show->locations().song_book_folder;
    if (!std::filesystem::is_directory(start, error)) start = platform::home_folder();
    window_app->pick_folder_start = std::move(start);
  }

  // Pedal and audio events wait in the sink until the page is there to show them.
  app::connect_audio_events(*state, events);
  app::connect_show_events(*state, events);
  // The show the window had when it last ended comes back, beside the start: the page fills in
  // as it arrives.
  app::remember_show(*state);
  app::restore_show(state, events);

  app::CommandSurface& surface = window_app->surface;
  app::register_show_commands(surface, state);
  app::register_library_commands(surface, state);
  app::register_audio_commands(surface, state);
  app::register_hotkey_commands(surface, state, events);
  app::register_product_commands(surface);
  app::register_view_commands(surface, state);
  app::register_after_song_commands(surface, state);
  // Last: from here on a pedal press may come at any moment.
  app::start_pedals(*state, std::move(events), err);
  return window_app;
}

void stop_window_app(WindowApp& window_app, std::chrono::milliseconds patience) {
  app::stop_app(*window_app.state, patience);
}

}  // namespace velmora::shell
