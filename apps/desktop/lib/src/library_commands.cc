#include "velmora/app/library_commands.h"

#include <mutex>

#include "velmora/catalog_sync/sync_song_book.h"
#include "velmora/setlist/setlist_builder.h"

namespace velmora::app {

void register_library_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state) {
  using show::Outcome;
  using show::ShowController;

  // Rewrites the Song Book; the running show is not touched, so the controller lock is taken
  // only to read the locations and the status, and pedals and show commands go on while the
  // audio folders are scanned. Builds still run one at a time.
  surface.add("sync_catalog", {}, [state](const Json&) {
    std::lock_guard<std::mutex> one_build(state->song_book_build);
    LibraryLocations locations;
    {
      auto controller = state->controller->lock(kControllerLockFailed);
      if (!controller) return CommandResult::from_error(controller.error()).to_json();
      locations = (*controller)->locations();
    }
    auto report = catalog_sync::sync_song_book(locations);
    if (!report) return CommandResult::from_error(report.error()).to_json();
    return with_controller(*state,
                           [&report](ShowController& controller) -> Result<Outcome> {
                             auto status = controller.status_text();
                             if (!status) return status.error();
                             return Outcome{catalog_sync::sync_message(*report), std::move(*status)};
                           })
        .to_json();
  });

  // A failed build keeps the previous setlist in the controller.
  surface.add("build_show", {}, [state](const Json&) {
    return with_controller(*state,
                           [](ShowController& controller) -> Result<Outcome> {
                             auto built = setlist::build_setlist(controller.locations());
                             if (!built) return built.error();
                             std::string message = setlist::build_message(*built, controller.locations());
                             controller.load_setlist(std::move(*built));
                             auto status = controller.status_text();
                             if (!status) return status.error();
                             return Outcome{std::move(message), std::move(*status)};
                           })
        .to_json();
  });
}

}  // namespace velmora::app
