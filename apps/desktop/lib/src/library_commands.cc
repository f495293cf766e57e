#include "velmora/app/library_commands.h"

#include "velmora/catalog_sync/sync_song_book.h"
#include "velmora/setlist/setlist_builder.h"

namespace velmora::app {

void register_library_commands(CommandSurface& surface, std::shared_ptr<AppState> state) {
  using show::Outcome;
  using show::ShowController;

  // Rewrites the Song Book; the running show is not touched.
  surface.add("sync_catalog", {}, [state](const Json&) {
    return with_controller(*state, [](ShowController& controller) -> Result<Outcome> {
             auto report = catalog_sync::sync_song_book(controller.locations());
             if (!report) return report.error();
             auto status = controller.status_text();
             if (!status) return status.error();
             return Outcome{catalog_sync::sync_message(*report), std::move(*status)};
           })
        .to_json();
  });

  // A failed build keeps the previous setlist in the controller.
  surface.add("build_show", {}, [state](const Json&) {
    return with_controller(*state, [](ShowController& controller) -> Result<Outcome> {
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
