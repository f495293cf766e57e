/*
 * Keeps the commands by name, checks the arguments of a call and passes it to its handler, which
 * answers through a CommandReply, at once or later from another thread. Commands that change the
 * show queue an action on the show's runner. Slow ones first run as a job in the library lane, so
 * that the show is not held up, and may queue an action as their last step. Reads such as the
 * status work from a snapshot instead.
 */
#include "velmora/app/command_surface.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "velmora/app/show_events.h"
#include "velmora/app/show_state_file.h"
#include "velmora/library/catalog_config.h"
#include "velmora/text.h"
#include "velmora/thread_annotations.h"

namespace velmora::app {

// The answer's one delivery; an answer never given becomes a rejection when the last copy goes.
class CommandReply::Once {
 public:
  explicit Once(std::function<void(Answer)> deliver) : deliver_(std::move(deliver)) {}
  ~Once() {
    try {
      give(Rejection{"The command ended without an answer"});
    } catch (...) {  // a destructor gives up quietly
    }
  }
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // The function is moved out under the lock and called after it, so of two threads answering at
  // once, one finds it empty and its answer is dropped. A delivery that leads back here also
  // returns at once instead of waiting for a lock its own thread holds.
  void give(Answer answer) {
    std::function<void(Answer)> deliver;
    {
      MutexLock hold(mutex_);
      deliver = std::move(deliver_);
      // A moved-from std::function may still hold something; the explicit null is what makes a
      // second give find it empty.
      deliver_ = nullptr;
    }
    if (deliver) deliver(std::move(answer));
  }

 private:
  Mutex mutex_;
  std::function<void(Answer)> deliver_ GUARDED_BY(mutex_);  // empty once delivered
};

// Copies of a reply share one Once, so the first answer from any copy settles them all.
CommandReply::CommandReply(std::function<void(Answer)> deliver) : once_(std::make_shared<Once>(std::move(deliver))) {}

void CommandReply::operator()(Answer answer) const { once_->give(std::move(answer)); }

// Wraps a handler that returns its answer, so the reply is given before call returns; what the
// handler throws reaches the catch in call.
void CommandSurface::add(std::string name, std::vector<std::string> string_args, Handler handler, ArgumentCheck check) {
  add_async(
      std::move(name), std::move(string_args),
      [handler = std::move(handler)](const Json& args, const CommandReply& reply) { reply(handler(args)); },
      std::move(check));
}

void CommandSurface::add_async(std::string name, std::vector<std::string> string_args, AsyncHandler handler,
                               ArgumentCheck check) {
  // A name registered again replaces the earlier command.
  commands_[std::move(name)] = Command{std::move(string_args), std::move(handler), std::move(check)};
}

bool CommandSurface::has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

std::vector<std::string> CommandSurface::names() const {
  std::vector<std::string> names;
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

// A call that does not fit the command ends in a Rejection, while a handler that throws ends in a
// failure result. The checks come first, so load_show_folder can read `folder` as a string without
// testing it again.
void CommandSurface::call(std::string_view name, const Json& args, const CommandReply& reply) const {
  auto found = commands_.find(name);
  if (found == commands_.end()) return reply(Rejection{fill("Unknown command: {}", valid_utf8(name))});
  const Command& command = found->second;
  if (!args.is_null() && !args.is_object())
    return reply(Rejection{fill("Arguments of {} must be a JSON object", found->first)});
  for (const auto& arg : command.string_args) {
    if (!args.is_object() || !args.contains(arg))
      return reply(Rejection{fill("Command {} is missing the argument `{}`", found->first, arg)});
    if (!args.at(arg).is_string())
      return reply(Rejection{fill("Argument `{}` of {} must be a string", arg, found->first)});
  }
  try {
    // Null stands for no arguments; as an empty object it lets checks and handlers look up keys
    // without a case for null.
    const Json given = args.is_null() ? Json::object() : args;
    if (command.check) {
      if (auto reason = command.check(given)) return reply(Rejection{std::move(*reason)});
    }
    command.handler(given, reply);
  } catch (const std::exception& e) {
    // A failed handler must not take the show down; if it answered already, this is dropped.
    reply(CommandResult::failure(AppError::internal(e.what()).printed()).to_json());
  } catch (...) {
    reply(CommandResult::failure(AppError::internal("unknown failure").printed()).to_json());
  }
}

// Blocks until the answer is there, with no timeout, so it must not run on a thread the answer
// depends on. A handler that drops its reply still ends the wait, through the rejection from Once.
Answer CommandSurface::invoke(std::string_view name, const Json& args) const {
  struct Waiting {
    Mutex mutex;
    CondVar answered;
    std::optional<Answer> answer GUARDED_BY(mutex);
  };
  // Shared with the reply, because the notify comes after the lock is released: the waiting side
  // may already have seen the answer and returned by then, and the condition variable must still
  // exist.
  auto waiting = std::make_shared<Waiting>();
  call(name, args, CommandReply([waiting](Answer answer) {
         {
           MutexLock hold(waiting->mutex);
           waiting->answer = std::move(answer);
         }
         waiting->answered.notify_all();
       }));
  MutexLock hold(waiting->mutex);
  while (!waiting->answer) waiting->answered.wait(waiting->mutex);
  return std::move(*waiting->answer);
}

Json unusable_show_answer() { return CommandResult::from_error(AppError::internal(kControllerLockFailed)).to_json(); }

void post_show_answer(AppState& state, CommandReply reply, std::function<Json(show::ShowController&)> operation,
                      bool press) {
  // Held weakly, since the action sits in the runner's own queue and must not keep the runner
  // alive.
  std::weak_ptr<show::ShowRunner> runner = state.show;
  show::ShowRunner::Action action = [runner, reply = std::move(reply), operation = std::move(operation)](
                                        show::ShowController* controller) -> show::ShowRunner::Then {
    Json answer;
    if (controller == nullptr) {
      answer = unusable_show_answer();
    } else {
      try {
        answer = operation(*controller);
      } catch (const std::exception& e) {
        // The show may be half-changed: later actions are refused rather than built on it.
        if (auto owner = runner.lock()) owner->mark_unusable();
        answer = CommandResult::failure(AppError::internal(e.what()).printed()).to_json();
      }
    }
    // The reply is handed back to the runner rather than called here, which keeps whatever the
    // answer sets off out of the action itself.
    return [reply, answer = std::move(answer)] { reply(answer); };
  };
  if (press) {
    state.show->post(std::move(action));
  } else {
    state.show->post_query(std::move(action));
  }
}

// An error the operation returns becomes an ordinary answer and does not mark the show unusable,
// as an exception does in post_show_answer.
void post_show_action(AppState& state, CommandReply reply,
                      std::function<Result<show::Outcome>(show::ShowController&)> operation) {
  post_show_answer(state, std::move(reply), [operation = std::move(operation)](show::ShowController& controller) {
    return CommandResult::from(operation(controller)).to_json();
  });
}

// One library job runs at a time: a Song Book sync asked for during a folder load is answered
// "Loading a folder is still running; try again when it has finished". The lane is freed again
// when the job function returns, which is harmless because free_lane compares the job number.
void start_library_job(AppState& state, std::string label, const CommandReply& reply,
                       std::function<void(CommandReply)> job) {
  auto refused = state.jobs.start(JobLane::Library, std::move(label),
                                  [reply, job = std::move(job)](const BackgroundJobs::FreeLane& free_lane) {
                                    // The lane is free by the time the caller hears the answer.
                                    job(CommandReply([reply, free_lane](Answer answer) {
                                      free_lane();
                                      reply(std::move(answer));
                                    }));
                                  });
  if (refused) reply(CommandResult::failure(refused->text).to_json());
}

void register_show_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state) {
  using show::ShowController;
  // The surface is captured by reference for use during registration only; the stored handlers
  // hold their own copies of the state and the method pointer.
  auto controller_command = [&surface, state](std::string name, Result<show::Outcome> (ShowController::*op)()) {
    surface.add_async(std::move(name), {}, [state, op](const Json&, CommandReply reply) {
      post_show_action(*state, std::move(reply), [op](ShowController& c) { return (c.*op)(); });
    });
  };
  controller_command("show_start", &ShowController::start);
  controller_command("show_prev", &ShowController::previous);
  controller_command("show_next", &ShowController::next);
  controller_command("transport_play", &ShowController::play);
  controller_command("transport_pause", &ShowController::pause);
  controller_command("transport_stop", &ShowController::stop);

  // Read from the snapshot: a status read never waits behind a show action.
  surface.add("get_status", {}, [state](const Json&) {
    const show::ShowSnapshot snapshot = state->show->snapshot();
    if (!snapshot.usable) return unusable_show_answer();
    return CommandResult::success("", snapshot.status).to_json();
  });

  // Listing a folder and probing the start of every song takes a while: a library job, whose
  // last step (the new show) is a show action.
  surface.add_async("load_show_folder", {"folder"}, [state](const Json& args, const CommandReply& reply) {
    // Copied out because the arguments live only as long as the call, while the job reads the
    // folder later on its own thread.
    std::string folder = args.at("folder").get<std::string>();
    start_library_job(*state, "Loading a folder", reply, [state, folder](CommandReply done) {
      auto read = show::read_folder_show(folder);
      // A folder that cannot be read ends here, before any action is queued, so the running show
      // stays as it is.
      if (!read) return done(CommandResult::from_error(read.error()).to_json());
      // Shared so that the std::function, which must be copyable, can carry the show without
      // copying it.
      auto prepared = std::make_shared<show::FolderShow>(std::move(*read));
      std::weak_ptr<ShowStateFile> remembered = state->remembered;
      // The setlist is copied into the remembered source before install_folder_show takes the
      // prepared show by move; the other way round, an emptied setlist could be remembered.
      post_show_action(*state, std::move(done), [prepared, remembered, folder](ShowController& c) {
        if (auto file = remembered.lock())
          file->set_source(ShowSource{ShowSource::Kind::Folder, {}, folder, prepared->setlist});
        return c.install_folder_show(std::move(*prepared));
      });
    });
  });

  surface.add("show_list", {}, [state](const Json&) {
    show::ShowSnapshot snapshot = state->show->snapshot();
    if (!snapshot.usable) return unusable_show_answer();
    // The files are looked at on the calling thread with the snapshot's own copy of the show, not
    // inside a show action.
    const show::ShowList show = show::look_at_files(std::move(snapshot.show));
    Json answer = CommandResult::success(show_list_text(show, snapshot.status), snapshot.status).to_json();
    answer["show"] = show_list_json(show);
    return answer;
  });

  // The page numbers its songs from 1, as the status does.
  surface.add_async(
      "show_select", {},
      [state](const Json& args, CommandReply reply) {
        // Song 1 of the page is index 0 here. The check below has already refused 0, which would
        // wrap round to the largest unsigned value.
        const auto index = args.at("index").get<std::uint64_t>() - 1;
        post_show_action(*state, std::move(reply), [index](ShowController& c) { return c.select_song(index); });
      },
      [](const Json& args) -> std::optional<std::string> {
        const Json* index = args.contains("index") ? &args.at("index") : nullptr;
        // The JSON library keeps signed and unsigned integers apart, so both are tested: 3 passes
        // in either form, while 0, -2 and 2.0 are refused.
        const bool whole = index != nullptr && (index->is_number_unsigned()
                                                    ? index->get<std::uint64_t>() >= 1
                                                    : index->is_number_integer() && index->get<std::int64_t>() >= 1);
        if (!whole) return std::string("Argument `index` of show_select must be a whole number from 1");
        return std::nullopt;
      });

  surface.add("catalog_paths", {}, [state](const Json&) {
    const show::ShowSnapshot snapshot = state->show->snapshot();
    if (!snapshot.usable) return unusable_show_answer();
    return CommandResult::success(library::catalog_paths_report(state->show->locations()), snapshot.status).to_json();
  });
}

}  // namespace velmora::app
