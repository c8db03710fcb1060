/*
 * Finds a call's name in a fixed table, reads its JSON arguments with strict readers and runs the
 * matching function of the commands namespace. A runner gives back either an argument error or a
 * Reply, and one function turns both into a rejection or a resolution on the call's reply handle.
 * Synchronous entries run on the calling thread; the others move into a spawned task unless a
 * quick runner answers them first. The table and the index over it are built on first use and
 * never change, so a task may keep a reference to its entry.
 */
#include "main/dispatcher.hpp"

#include <functional>
#include <memory>
#include <unordered_map>

#include "db/filters.hpp"
#include "db/tag_change.hpp"
#include "main/commands.hpp"
#include "base/runtime.hpp"
#include "main/app_handle.hpp"
#include "utils/strict_json.hpp"
#include "utils/utf8.hpp"

namespace {

namespace strict = utils::strict;
using commands::Reply;
using platform::CommandCall;
using utils::Error;
using utils::Result;

// An argument failure, already framed for the page.
Error framed(const std::string& key, const std::string& command, const std::string& cause) {
  // For get_image called without its path, the key is imagePath and the cause reads "command
  // get_image missing required key imagePath", so key and command appear both in the frame and in
  // the cause.
  return Error::text("invalid args `" + key + "` for command `" + command + "`: " + cause);
}

// Null stands both for arguments that are not an object and for a key that is not there. A key
// holding JSON null is found and returned, so callers can tell it from a missing one. The pointer
// leads into the call's own arguments and is good only while they stay unchanged.
const Json* find_key(const CommandCall& c, const std::string& key) {
  if (!c.args.is_object()) return nullptr;
  auto it = c.args.find(key);
  return it == c.args.end() ? nullptr : &*it;
}

// A required argument read by `read`.
template <class F>
auto arg(const CommandCall& c, const std::string& key, F&& read) -> decltype(read(std::declval<const Json&>())) {
  // A bytes payload has no keys, so it is refused with its own text before any look-up could call
  // the key missing.
  if (c.raw_body)
    return framed(key, c.name,
                  "command " + c.name + " expected a value for key " + key + " but the IPC call used a bytes payload");
  const Json* v = find_key(c, key);
  if (!v) return framed(key, c.name, "command " + c.name + " missing required key " + key);
  // JSON null counts as present here and goes to the reader, unlike in optional_arg.
  auto r = read(*v);
  if (!r.ok()) return framed(key, c.name, r.error().display);
  return r;
}

// An optional argument: no key or null is none.
template <class F>
auto optional_arg(const CommandCall& c, const std::string& key, F&& read)
    -> Result<std::optional<std::decay_t<decltype(*read(std::declval<const Json&>()))>>> {
  using T = std::decay_t<decltype(*read(std::declval<const Json&>()))>;
  // Comes before the test for absence: a bytes payload is an error even when the argument could
  // have been left out.
  if (c.raw_body)
    return framed(key, c.name,
                  "command " + c.name + " expected a value for key " + key + " but the IPC call used a bytes payload");
  const Json* v = find_key(c, key);
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = read(*v);
  // Only absence is forgiven. A value that is there but that the reader refuses fails the call and
  // is not taken as none.
  if (!r.ok()) return framed(key, c.name, r.error().display);
  return std::optional<T>(std::move(r).value());
}

// The file system ends a path at a NUL character: "/photos\0" names
// "/photos", and so does every path made below it, so a walk from it would
// find its own folder again at every level. No command takes such a path:
// every path argument, also those inside a record, is read through here.
utils::Status nul_free(const std::string& path) {
  // A std::string carries its length, so a NUL inside it is kept and can be found here; a C string
  // would already have ended at it.
  if (path.find('\0') == std::string::npos) return utils::ok_status();
  return Error::text("the path " + utils::debug_quoted(path) +
                     " holds a NUL character, which no file or folder name can hold");
}

// The type is checked first, so a value that is not a string fails with the reader's own text and
// never reaches the NUL check.
Result<std::string> read_path(const Json& v) {
  auto path = strict::read_string(v);
  if (!path.ok()) return path;
  if (auto st = nul_free(*path); !st) return std::move(st).error();
  return path;
}

// The record is read whole, then each path in it is checked: the destination, the selected folders
// and the selected images. A path field added to the settings has to be added here too, or it
// would pass unchecked.
Result<ingest::IngestSettings> read_ingest_settings(const Json& v) {
  auto settings = ingest::read_ingest_settings(v);
  if (!settings.ok()) return settings;
  // Pointers into settings, to spare copies of long selections; settings must not change until the
  // loop is done.
  std::vector<const std::string*> paths = {&settings->file_disposition.destination.path};
  for (const auto& p : settings->selected_folder_paths) paths.push_back(&p);
  for (const auto& p : settings->selected_images) paths.push_back(&p);
  for (const std::string* p : paths)
    if (auto st = nul_free(*p); !st) return std::move(st).error();
  return settings;
}

// The folder path is checked whatever the other export settings say.
Result<image_helpers::ExportSettings> read_export_settings(const Json& v) {
  auto settings = image_helpers::read_export_settings(v);
  if (!settings.ok()) return settings;
  if (auto st = nul_free(settings->export_location.folder_path); !st) return std::move(st).error();
  return settings;
}

// Image ids in lists are read as unsigned 32-bit numbers, like the single imageId of the updating
// commands; get_metadata alone reads its id as a signed 64-bit one.
Result<std::vector<uint32_t>> read_ids(const Json& v) { return strict::read_list(v, strict::read_u32); }
Result<commands::TextPairs> read_pairs(const Json& v) { return strict::read_list(v, strict::read_string_pair); }
Result<std::vector<db::TagChange>> read_tag_changes(const Json& v) { return strict::read_list(v, db::read_tag_change); }
Result<std::vector<db::MetadataFilter>> read_metadata_filters(const Json& v) {
  return strict::read_list(v, db::read_metadata_filter);
}

// The shared pointer stays in the runner's frame until the command returns, which keeps the state
// alive for the reference that STATE makes from it.
Result<std::shared_ptr<AppState>> managed_state(const CommandCall& c) {
  auto state = korvel::app_handle().try_state<AppState>();
  if (!state) return Error::text("state not managed for field `state` on command `" + c.name + "`");
  return state;
}

// Reads the arguments and runs the body; an argument failure comes back as
// the error.
using Runner = std::function<Result<Reply>(CommandCall&)>;

// These macros expand to several statements with a return among them, so they belong at the top
// level of a runner whose call is named c. ARG(path, "path", read_path) declares path_r, which
// owns the result, and path, a reference into it. Arguments are read in the order written, and the
// first bad one decides the error.
#define ARG(var, key, reader)                           \
  auto var##_r = arg(c, key, reader);                   \
  if (!var##_r.ok()) return std::move(var##_r).error(); \
  auto& var = *var##_r
// Here var is the std::optional itself, so the command can see that the argument was left out.
#define OPT_ARG(var, key, reader)                       \
  auto var##_r = optional_arg(c, key, reader);          \
  if (!var##_r.ok()) return std::move(var##_r).error(); \
  auto& var = *var##_r
// The first star opens the Result, the second the shared pointer inside it.
#define STATE(var)                                      \
  auto var##_r = managed_state(c);                      \
  if (!var##_r.ok()) return std::move(var##_r).error(); \
  AppState& var = **var##_r

// Answers a call on the delivering thread when that is cheap; none hands
// the call to `run` as a task.
using QuickRunner = std::function<std::optional<Reply>(CommandCall&)>;

// A synchronous entry holds up the delivering thread until its command is done, so work that may
// take long belongs in an entry with false. The quick runner is asked only for entries that are
// not synchronous.
struct Entry {
  bool synchronous;
  Runner run;
  QuickRunner quick = nullptr;
};

// The names and the argument keys are what the page sends: a changed spelling breaks its calls.
// Keys are in camel case where the C++ parameters use underscores, as dirPath for dir_path. The
// vector keeps the written order, which command_names hands on.
const std::vector<std::pair<std::string, Entry>>& table() {
  static const std::vector<std::pair<std::string, Entry>> t = {
      {"show_item_in_folder",
       {true,
        [](CommandCall& c) -> Result<Reply> {
          ARG(path, "path", read_path);
          return commands::show_item_in_folder(path);
        }}},
      {"get_mount_paths", {true, [](CommandCall&) -> Result<Reply> { return commands::get_mount_paths(); }}},
      {"get_dir_contents",
       {true,
        [](CommandCall& c) -> Result<Reply> {
          ARG(dir_path, "dirPath", read_path);
          return commands::get_dir_contents(dir_path);
        }}},
      {"get_folders_in_path",
       {true,
        [](CommandCall& c) -> Result<Reply> {
          ARG(path, "path", read_path);
          return commands::get_folders_in_path(path);
        }}},
      {"get_image",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          // get_image loads the image in place and counts on running as a task, so this entry must
          // not become synchronous.
          ARG(image_path, "imagePath", read_path);
          return commands::get_image(image_path);
        }}},
      {"get_thumbnail",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          // Read before the path, so a missing state is reported even when the path is bad as
          // well.
          STATE(state);
          ARG(image_path, "imagePath", read_path);
          return commands::get_thumbnail(state, image_path);
        }}},
      {"cancel_current_thumbnail_requests",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          STATE(state);
          return commands::cancel_current_thumbnail_requests(state);
        }}},
      {"get_metadata",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(image_id, "imageId", strict::read_i64);
          return commands::get_metadata(image_id);
        }}},
      {"update_metadata",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(image_id, "imageId", strict::read_u32);
          ARG(fields, "fields", read_pairs);
          return commands::update_metadata(image_id, fields);
        }}},
      {"update_tags",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(tag_changes, "tagChanges", read_tag_changes);
          return commands::update_tags(tag_changes);
        }}},
      {"get_tags", {false, [](CommandCall&) -> Result<Reply> { return commands::get_tags(); }}},
      {"get_metadata_presets", {false, [](CommandCall&) -> Result<Reply> { return commands::get_metadata_presets(); }}},
      {"update_metadata_preset",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          // A missing or null id is passed on as none, while name and fields remain required.
          OPT_ARG(id, "id", strict::read_i64);
          ARG(name, "name", strict::read_string);
          // One string here, whereas the fields of update_metadata are a list of string pairs.
          ARG(fields, "fields", strict::read_string);
          return commands::update_metadata_preset(id, name, fields);
        }}},
      {"delete_metadata_preset",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(id, "id", strict::read_i64);
          return commands::delete_metadata_preset(id);
        }}},
      {"update_image_attribute",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(image_ids, "imageIds", read_ids);
          ARG(attribute, "attribute", strict::read_string);
          // The value is a string for every attribute, a rating included; update_image_rating
          // takes its rating as a number.
          ARG(value, "value", strict::read_string);
          return commands::update_image_attribute(image_ids, attribute, value);
        }}},
      {"update_image_flag",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(image_id, "imageId", strict::read_u32);
          ARG(flag, "flag", strict::read_string);
          return commands::update_image_flag(image_id, flag);
        }}},
      {"update_color_label",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(image_id, "imageId", strict::read_u32);
          ARG(color_label, "colorLabel", strict::read_string);
          return commands::update_color_label(image_id, color_label);
        }}},
      {"update_image_rating",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(image_id, "imageId", strict::read_u32);
          ARG(rating, "rating", strict::read_u32);
          return commands::update_image_rating(image_id, rating);
        }}},
      {"get_column_values",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(path, "path", read_path);
          ARG(column, "column", strict::read_string);
          // Each filter in the list goes through the db layer's own reader, so its shape is
          // checked before the command runs.
          ARG(metadata_filters, "metadataFilters", read_metadata_filters);
          return commands::get_column_values(path, column, metadata_filters);
        }}},
      {"get_catalog_folders_in_path",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(path, "path", read_path);
          return commands::get_catalog_folders_in_path(path);
        }}},
      {"get_images_in_folder",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(path, "path", read_path);
          ARG(include_subfolders, "includeSubfolders", strict::read_bool);
          return commands::get_images_in_folder(path, include_subfolders);
        }}},
      {"get_catalog_dir_images",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(dir_path, "dirPath", read_path);
          ARG(sort_option, "sortOption", strict::read_string);
          ARG(sort_order, "sortOrder", strict::read_string);
          ARG(filters, "filters", db::read_filters);
          return commands::get_catalog_dir_images(dir_path, sort_option, sort_order, filters);
        }}},
      {"get_dir_images",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(dir_path, "dirPath", read_path);
          ARG(sort_option, "sortOption", strict::read_string);
          ARG(sort_order, "sortOrder", strict::read_string);
          ARG(filters, "filters", db::read_filters);
          ARG(include_subfolders, "includeSubfolders", strict::read_bool);
          return commands::get_dir_images(dir_path, sort_option, sort_order, filters, include_subfolders);
        }}},
      {"export_images",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(image_ids, "imageIds", read_ids);
          ARG(settings, "exportSettings", read_export_settings);
          // The window goes along because progress is emitted to it when no app handle is set.
          return commands::export_images(c.window, image_ids, settings);
        }}},
      {"export_output_paths",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(image_ids, "imageIds", read_ids);
          // The same reader as for export_images, so both commands accept and refuse the same
          // settings.
          ARG(settings, "exportSettings", read_export_settings);
          return commands::export_output_paths(image_ids, settings);
        }}},
      {"ingest_images",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(settings, "ingestSettings", read_ingest_settings);
          // The run sends its progress events to this window.
          return commands::ingest_images(c.window, settings);
        }}},
      {"get_last_ingest", {true, [](CommandCall&) -> Result<Reply> { return commands::get_last_ingest(); }}},
      {"sync_folder_images_with_file_system",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(folder_path, "folderPath", read_path);
          return commands::sync_folder_images_with_file_system(c.window, folder_path);
        }}},
      {"remove_folder_from_catalog",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(folder_path, "folderPath", read_path);
          return commands::remove_folder_from_catalog(folder_path);
        }}},
      {"delete_images",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(image_ids, "imageIds", read_ids);
          return commands::delete_images(image_ids);
        }}},
      {"backup_catalog",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(backup_path, "backupPath", read_path);
          ARG(check_integrity, "checkIntegrity", strict::read_bool);
          ARG(optimize_catalog, "optimizeCatalog", strict::read_bool);
          return commands::backup_catalog(backup_path, check_integrity, optimize_catalog);
        }}},
      {"add_folder_to_semantic_search",
       {false,
        [](CommandCall& c) -> Result<Reply> {
          ARG(folder_path, "folderPath", read_path);
          return commands::add_folder_to_semantic_search(folder_path);
        }}},
      {"get_semantic_search_status",
       {false, [](CommandCall&) -> Result<Reply> { return commands::get_semantic_search_status(); }}},
      {"fire_lot_of_events", {false, [](CommandCall&) -> Result<Reply> { return commands::fire_lot_of_events(); }}},
  };
  return t;
}

#undef ARG
#undef OPT_ARG
#undef STATE

// Finds entries by name without walking the table. It holds pointers into the table, which stay
// good because that vector is static and const.
const std::unordered_map<std::string, const Entry*>& index() {
  static const auto m = [] {
    std::unordered_map<std::string, const Entry*> m;
    // If a name stood in the table twice, emplace would keep the first entry and the second would
    // never run.
    for (const auto& [name, entry] : table()) m.emplace(name, &entry);
    return m;
  }();
  return m;
}

// A message that may hold bytes that are not UTF-8 travels with them
// replaced, so the rejection always reaches the page.
Json message_value(const std::string& message) { return Json(utils::lossy_utf8(message)); }

// Each branch makes one reject or one resolve and then leaves. Two kinds of failure arrive here,
// an argument error in the Result and a failed command in the Reply, and the page gets both as a
// rejection with a text.
void answer(platform::ReplyHandle& reply, Result<Reply> outcome) {
  if (!outcome.ok()) {
    reply.reject(message_value(outcome.error().display));
    return;
  }
  Reply& r = *outcome;
  if (!r.ok()) {
    reply.reject(message_value(r.message()));
    return;
  }
  // Pieces and mapped texts are JSON already, so they are handed over before the step below that
  // asks for the reply as one string.
  if (r.is_pieces()) {
    reply.resolve_pieces(r.take_pieces());
    return;
  }
  if (r.is_mapped()) {
    auto text = r.take_mapped();
    // Taken before the call below: the order in which arguments are evaluated is not fixed, and
    // the move could empty the pointer first. The owner travels with the view so that the bytes
    // last until they are sent.
    const std::string_view view = text->view();
    reply.resolve_shared(view, std::move(text));
    return;
  }
  std::string text;
  // A JSON value may become text only here, and the JSON library throws type_error for a string
  // that is not UTF-8. The list that image_list_reply builds as a value after such a record ends
  // in this rejection.
  try {
    text = r.take_text();
  } catch (const Json::type_error&) {
    reply.reject(Json("path contains invalid UTF-8 characters"));
    return;
  }
  reply.resolve(std::move(text));
}

// Last stop for exceptions: one that left a command would otherwise escape into the task or the
// delivering thread, and the page would wait for an answer that never comes.
void run_guarded(const Entry& entry, CommandCall& call) {
  try {
    answer(call.reply, entry.run(call));
  } catch (const std::exception& e) {
    call.reply.reject(message_value("command " + call.name + " failed: " + e.what()));
  } catch (...) {
    call.reply.reject(message_value("command " + call.name + " failed"));
  }
}

// Runs the entry's quick runner; true when it answered the call.
bool answer_quickly(const Entry& entry, CommandCall& call) {
  if (!entry.quick) return false;
  std::optional<Reply> quick;
  try {
    // The quick runner must leave the arguments as they are when it gives none, because the same
    // call then goes on to run.
    quick = entry.quick(call);
  } catch (...) {
    // The task runs the command and answers whatever went wrong here.
    quick.reset();
  }
  if (!quick) return false;
  // Outside the try on purpose: once answering has begun, a failure must not send the same call to
  // a task to be run again.
  answer(call.reply, std::move(*quick));
  return true;
}

}  // namespace

// True means that the call has been answered. False leaves it untouched, also for unknown names
// and synchronous commands, and it still has to go through command_dispatcher.
bool command_quick(CommandCall& call) {
  auto it = index().find(call.name);
  if (it == index().end() || it->second->synchronous) return false;
  return answer_quickly(*it->second, call);
}

// False means an unknown name, with the call left unanswered for the caller. True means that it
// has been answered or that a task will answer it; the call may have been moved from by then, so
// the caller must not use it again.
bool command_dispatcher(CommandCall& call) {
  auto it = index().find(call.name);
  if (it == index().end()) return false;
  const Entry& entry = *it->second;
  if (entry.synchronous) {
    run_guarded(entry, call);
    return true;
  }
  // A call whose quick runner has been asked before goes straight to its task.
  if (!call.quick_tried && answer_quickly(entry, call)) return true;
  // The task outlives this function, so the call moves to the heap and the closure shares it. The
  // entry can be captured by reference because the table lasts as long as the program.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  platform::rt::spawn([owned, &entry] { run_guarded(entry, *owned); });
  return true;
}

// Taken from the table and not from the index, whose order is unspecified, so the names come in
// the order they are written above.
const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& [name, entry] : table()) n.push_back(name);
    return n;
  }();
  return names;
}
