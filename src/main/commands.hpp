// The bodies of the 33 commands. Each takes its arguments in the command
// table's order and gives the reply value as JSON or the message text of a
// failure (already carrying the command's prefix).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/filters.hpp"
#include "db/tag_change.hpp"
#include "image_helpers/export_settings.hpp"
#include "ingest/settings.hpp"
#include "main/app_state.hpp"
#include "main/reply.hpp"
#include "platform/app.hpp"
#include "semantic_search/indexing.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace commands {

using TextPairs = std::vector<std::pair<std::string, std::string>>;
using Ids = std::vector<uint32_t>;

// Synchronous commands (run on the delivering thread).
Reply show_item_in_folder(const std::string& path);
Reply get_mount_paths();
Reply get_dir_contents(const std::string& dir_path);
Reply get_folders_in_path(const std::string& path);

// Task commands.
Reply get_image(const std::string& image_path);
Reply get_thumbnail(AppState& state, const std::string& image_path);
Reply cancel_current_thumbnail_requests(AppState& state);
Reply get_metadata(int64_t image_id);
Reply update_metadata(uint32_t image_id, const TextPairs& fields);
Reply update_tags(const std::vector<db::TagChange>& tag_changes);
Reply get_tags();
Reply get_metadata_presets();
Reply update_metadata_preset(std::optional<int64_t> id, const std::string& name, const std::string& fields);
Reply delete_metadata_preset(int64_t id);
Reply update_image_attribute(const Ids& image_ids, const std::string& attribute, const std::string& value);
Reply update_image_flag(uint32_t image_id, const std::string& flag);
Reply update_color_label(uint32_t image_id, const std::string& color_label);
Reply update_image_rating(uint32_t image_id, uint32_t rating);
Reply get_column_values(const std::string& path, const std::string& column,
                        const std::vector<db::MetadataFilter>& metadata_filters);
Reply get_catalog_folders_in_path(const std::string& path);
Reply get_images_in_folder(const std::string& path, bool include_subfolders);
Reply get_catalog_dir_images(const std::string& dir_path, const std::string& sort_option, const std::string& sort_order,
                             const db::Filters& filters);
Reply get_dir_images(const std::string& dir_path, const std::string& sort_option, const std::string& sort_order,
                     const db::Filters& filters, bool include_subfolders);
// The catalog's images of a folder as a reply, written as JSON text record
// by record as they are read; a failure is `prefix` and the cause.
Reply image_list_reply(const std::string& prefix, const std::string& dir_path, const std::string& sort_option,
                       const std::string& sort_order, const db::Filters& filters);
Reply export_images(const platform::Window& window, const Ids& image_ids,
                    const image_helpers::ExportSettings& settings);
Reply export_output_paths(const Ids& image_ids, const image_helpers::ExportSettings& settings);
Reply ingest_images(const platform::Window& window, const ingest::IngestSettings& settings);
// How the last ingest or folder sync went (null before the first one).
Reply get_last_ingest();
Reply sync_folder_images_with_file_system(const platform::Window& window, const std::string& folder_path);
Reply remove_folder_from_catalog(const std::string& folder_path);
Reply delete_images(const Ids& image_ids);
Reply backup_catalog(const std::string& backup_path, bool check_integrity, bool optimize_catalog);
Reply add_folder_to_semantic_search(const std::string& folder_path);
// Whether a free-text search can run: {"available": true, "reason": null},
// or {"available": false, "reason": why the model cannot be had}. Resolves
// the model files as a search does (a download that failed a moment ago is
// not tried again), so it answers what the searches meet.
Reply get_semantic_search_status();
Reply fire_lot_of_events();

}  // namespace commands
