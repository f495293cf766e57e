#include "velmora/app/library_commands.h"

#include <memory>

#include "velmora/app/music_folder_commands.h"
#include "velmora/app/show_state_file.h"
#include "velmora/catalog_sync/sync_song_book.h"
#include "velmora/setlist/setlist_builder.h"

namespace velmora::app {

void register_library_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state) {
  using show::Outcome;
  using show::ShowController;

  // Rewrites the Song Book beside the show: the running show is not touched, so pedals and show
  // commands go on while the audio folders are scanned.
  surface.add_async("sync_catalog", {}, [state](const Json&, const CommandReply& reply) {
    start_library_job(*state, "Build Song Book", reply, [state](const CommandReply& done) {
      auto report = catalog_sync::sync_song_book(state->show->locations());
      if (!report) return done(CommandResult::from_error(report.error()).to_json());
      const show::ShowSnapshot snapshot = state->show->snapshot();
      done(CommandResult::success(catalog_sync::sync_message(*report), snapshot.status).to_json());
    });
  });

  // Reads the Song Book, decodes the start of every song and writes the setlist beside the
  // show; only the new setlist's loading is a show action, queued behind the presses that came
  // meanwhile. A failed build keeps the running show.
  surface.add_async("build_show", {}, [state](const Json&, const CommandReply& reply) {
    start_library_job(*state, "Build Live Show Setlist", reply, [state](CommandReply done) {
      const LibraryLocations locations = state->show->locations();
      // Taken before the Song Book is read: a Song Book saved during the Build counts as changed.
      const auto stamp = stamp_of(locations.catalog_file);
      auto built = setlist::build_setlist(locations);
      if (!built) return done(CommandResult::from_error(built.error()).to_json());
      auto message = std::make_shared<std::string>(setlist::build_message(*built, locations));
      auto setlist = std::make_shared<Setlist>(std::move(built->setlist));
      std::weak_ptr<ShowStateFile> remembered = state->remembered;
      post_show_action(
          *state, std::move(done),
          [message, setlist, stamp, remembered](ShowController& controller) -> Result<Outcome> {
            if (auto file = remembered.lock())
              file->set_source(ShowSource{ShowSource::Kind::Setlist, stamp.value_or(SongBookStamp{}), "", *setlist});
            controller.load_setlist(std::move(*setlist));
            auto status = controller.status_text();
            if (!status) return status.error();
            return Outcome{std::move(*message), std::move(*status)};
          });
    });
  });

  register_music_folder_commands(surface, state);
}

}  // namespace velmora::app
