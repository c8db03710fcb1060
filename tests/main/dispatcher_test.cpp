/*
 * Drives the command dispatcher in process, without a window or a server. A global environment
 * publishes one application handle with its `AppState` before the tests run, and the tests share
 * that state. A test either goes through the `call` helper, whose empty result means that no
 * command took the name, or fills a `CommandCall` with a reply handle from a `PendingCall` and
 * passes it to `command_dispatcher`. The checks cover name matching, the exact rejection texts for
 * bad arguments, the thread a command answers on, and the rule that a call gets one answer, even
 * if its handle is dropped.
 */
#include <gtest/gtest.h>

#include "support/core_test_support.hpp"
#include "main/app_state.hpp"
#include "support/test_support.hpp"
#include "main/app_handle.hpp"
#include "db/migrate.hpp"
#include "thumbnail_generator/thumbnail_service.hpp"

namespace {

// One application handle for the whole test program, on a fresh folder.
class CoreEnvironment : public ::testing::Environment {
 public:
  // The folder comes first because both application paths lie inside it. The state is managed
  // before the handle is published, so whoever gets the handle finds an `AppState` in it.
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>("korvel-core");
    auto app = platform::make_detached_app(dir_->path() / "data", dir_->path() / "res");
    app.manage(std::make_shared<AppState>());
    korvel::set_app_handle(app);
  }
  // A member and not a local of `SetUp`, because a local would be destroyed before the first test
  // ran.
  std::unique_ptr<testing_support::TempDir> dir_;
};
// The initialiser runs during static initialisation, so the environment is registered before the
// tests start. GoogleTest takes ownership of the object and deletes it, so nothing here may delete
// it.
const auto* const env = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

TEST(Dispatcher, NamesMatchExactly) {
  // Pins the size of the command table: adding or removing a command has to change this number
  // too.
  EXPECT_EQ(command_names().size(), 34u);
  // Near misses of real names: a trailing space, a changed case, a lost last letter, and an empty
  // name. An empty result differs from an answer with `ok` false, which comes from a command that
  // was found.
  for (const char* name : {"get_image ", "Get_image", "get_imag", "", "plugin:store|get", "GET_TAGS"})
    EXPECT_FALSE(call(name, Json::object()).has_value()) << name;
}

// One row of the table below. `args` is JSON text that is parsed just before the call, and
// `rejection` is the whole expected message, not a part of it.
struct Case {
  const char* command;
  const char* args;
  const char* rejection;
};

// The rows separate two kinds of failure. A value of the wrong kind is an "invalid type", and an
// integer outside the range is an "invalid value". 4294967296 is 2^32, one more than a u32 holds,
// and 9223372036854775808 is 2^63, one more than an i64 holds. A number written with a point or an
// exponent counts as floating point even if it is whole, so `1e3` is refused and shown as
// `1000.0`.
TEST(Dispatcher, ArgumentFailures) {
  const Case cases[] = {
      // The first argument in reading order is reported.
      {"update_metadata", "{}",
       "invalid args `imageId` for command `update_metadata`: command update_metadata missing required key imageId"},
      {"update_metadata", R"({"imageId": 1})",
       "invalid args `fields` for command `update_metadata`: command update_metadata missing required key fields"},
      {"get_metadata", R"({"imageId": "5"})",
       "invalid args `imageId` for command `get_metadata`: invalid type: string \"5\", expected i64"},
      {"get_metadata", R"({"imageId": null})",
       "invalid args `imageId` for command `get_metadata`: invalid type: null, expected i64"},
      {"get_metadata", R"({"imageId": 9223372036854775808})",
       "invalid args `imageId` for command `get_metadata`: invalid value: integer `9223372036854775808`, expected i64"},
      {"update_image_rating", R"({"imageId": 1, "rating": -1})",
       "invalid args `rating` for command `update_image_rating`: invalid value: integer `-1`, expected u32"},
      {"update_image_rating", R"({"imageId": 1, "rating": 4294967296})",
       "invalid args `rating` for command `update_image_rating`: invalid value: integer `4294967296`, expected u32"},
      {"update_image_rating", R"({"imageId": 1, "rating": 2.5})",
       "invalid args `rating` for command `update_image_rating`: invalid type: floating point `2.5`, expected u32"},
      {"update_image_rating", R"({"imageId": 1.0, "rating": 2})",
       "invalid args `imageId` for command `update_image_rating`: invalid type: floating point `1.0`, expected u32"},
      {"update_image_flag", R"({"imageId": 1e3, "flag": "picked"})",
       "invalid args `imageId` for command `update_image_flag`: invalid type: floating point `1000.0`, expected u32"},
      {"delete_images", R"({"imageIds": [1, 2, -3]})",
       "invalid args `imageIds` for command `delete_images`: invalid value: integer `-3`, expected u32"},
      {"delete_images", R"({"imageIds": "1,2"})",
       "invalid args `imageIds` for command `delete_images`: invalid type: string \"1,2\", expected a sequence"},
      {"update_metadata", R"({"imageId": 1, "fields": [["title"]]})",
       "invalid args `fields` for command `update_metadata`: invalid length 1, expected a tuple of size 2"},
      {"update_metadata", R"({"imageId": 1, "fields": [["title", 3]]})",
       "invalid args `fields` for command `update_metadata`: invalid type: integer `3`, expected a string"},
      {"update_metadata_preset", R"({"id": "7", "name": "n", "fields": "{}"})",
       "invalid args `id` for command `update_metadata_preset`: invalid type: string \"7\", expected i64"},
      // An absent id is fine; the next key is read.
      {"update_metadata_preset", R"({"fields": "{}"})",
       "invalid args `name` for command `update_metadata_preset`: command update_metadata_preset missing required key name"},
      {"update_metadata_preset", R"({"id": null, "name": "n"})",
       "invalid args `fields` for command `update_metadata_preset`: command update_metadata_preset missing required key fields"},
      {"backup_catalog", R"({"backupPath": "/tmp", "checkIntegrity": "yes", "optimizeCatalog": false})",
       "invalid args `checkIntegrity` for command `backup_catalog`: invalid type: string \"yes\", expected a boolean"},
      {"get_images_in_folder", R"({"path": 5, "includeSubfolders": true})",
       "invalid args `path` for command `get_images_in_folder`: invalid type: integer `5`, expected a string"},
      // A value that is not an object has no keys.
      {"get_dir_contents", R"(["/tmp"])",
       "invalid args `dirPath` for command `get_dir_contents`: command get_dir_contents missing required key dirPath"},
      {"get_thumbnail", "{}",
       "invalid args `imagePath` for command `get_thumbnail`: command get_thumbnail missing required key imagePath"},
  };
  for (const auto& c : cases) {
    // Bad arguments do not make the call unknown: the optional is filled and the failure is inside
    // it. The assertion below has to stop the test on an empty one, since the next lines
    // dereference it.
    auto a = call(c.command, Json::parse(c.args));
    ASSERT_TRUE(a.has_value()) << c.command;
    EXPECT_FALSE(a->ok) << c.command << " " << c.args;
    // The message is compared as a JSON string in full, so a change of wording, quoting or
    // punctuation fails here.
    EXPECT_EQ(a->value(), Json(c.rejection)) << c.command << " " << c.args;
  }
}

TEST(Dispatcher, RawBodyIsRefusedWhereAnArgumentIsNeeded) {
  // The raw flag marks the body as bytes, which have no keys to look up. The text therefore
  // differs from the "missing required key" that an empty object gets.
  auto a = call("delete_images", Json(nullptr), /*raw=*/true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value(), Json("invalid args `imageIds` for command `delete_images`: command delete_images expected a "
                             "value for key imageIds but the IPC call used a bytes payload"));
}

TEST(Dispatcher, CommandsWithoutArgumentsTakeAnyObject) {
  // Keys the command does not ask for are ignored, whatever their values are.
  auto a = call("get_mount_paths", Json::parse(R"({"extra": [1, 2], "more": null})"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok) << a->payload;
  EXPECT_TRUE(a->value().is_array());
  auto f = call("fire_lot_of_events", Json::object());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->ok);
  // The payload is JSON text, so a command without a result answers with the four characters
  // `null` and not with an empty string.
  EXPECT_EQ(f->payload, "null");
}

TEST(Dispatcher, SynchronousCommandAnswersBeforeReturning) {
  PendingCall pending;
  platform::CommandCall c;
  c.name = "get_mount_paths";
  c.reply = pending.handle();
  ASSERT_TRUE(command_dispatcher(c));
  // Looks at the reply without waiting. This holds because the command runs on the calling thread,
  // inside `command_dispatcher`.
  EXPECT_TRUE(pending.answered_now());
  EXPECT_EQ(pending.count(), 1);
}

TEST(Dispatcher, EveryTaskCallIsAnsweredOnce) {
  // Sized once and not resized afterwards, so the elements stay in place while reply handles made
  // from them are in use.
  std::vector<PendingCall> calls(50);
  for (auto& p : calls) {
    platform::CommandCall c;
    c.name = "update_image_rating";
    // The rating "x" is not a u32, so the answer is a rejection. This covers the failing path,
    // where a reply is easily lost or sent twice.
    c.args = Json::parse(R"({"imageId": 1, "rating": "x"})");
    c.reply = p.handle();
    ASSERT_TRUE(command_dispatcher(c));
  }
  // Waiting starts after the last call was handed over, so the 50 calls can overlap. The count is
  // read after the wait and shows a second answer that has come by then.
  for (auto& p : calls) {
    ASSERT_TRUE(p.wait().has_value());
    EXPECT_EQ(p.count(), 1);
  }
}

// A thumbnail, even one the cache holds, is looked up by a task: the
// lookup reads the file's status and the catalog, which the delivering
// thread (a window's, a server's event thread) must never wait for.
TEST(Dispatcher, CachedThumbnailIsLookedUpOffTheDeliveringThread) {
  testing_support::TempDir dir("korvel-dispatch-thumbs");
  db::ConnectOptions o;
  o.path = (dir / "korvel_database.db").string();
  o.create_if_missing = true;
  o.journal_mode = "WAL";
  auto pool = db::Pool::connect(o, db::PoolOptions{}).value();
  // The database was created empty just above, and the migrations make the `thumbnail` table that
  // the insert below needs.
  ASSERT_TRUE(db::apply_migrations(**pool.acquire(), db::embedded_migrations()).ok());
  // No file is ever created at this path. The answer can therefore come from the stored row alone,
  // not from decoding an image.
  const std::string path = (dir / "gone.png").string();
  ASSERT_TRUE(
      pool.execute(
              db::Query("INSERT INTO thumbnail (path, width, height, imagedata) VALUES (?, 1, 1, 'abcd')").bind(path))
          .ok());
  auto state = korvel::app_handle().try_state<AppState>();
  ASSERT_TRUE(state);
  thumbnail_generator::ServiceOptions so;
  so.workers = 1;
  // Both sources hand out the same pool. The lambdas hold their own copy of `pool`, so they do not
  // refer to this function's local.
  so.pools = {[pool] { return pool; }, [pool] { return pool; }};
  state->thumbnail_service =
      std::make_shared<platform::rt::RwLock<std::shared_ptr<thumbnail_generator::ThumbnailService>>>(
          thumbnail_generator::ThumbnailService::create(so));
  PendingCall pending;
  platform::CommandCall c;
  c.name = "get_thumbnail";
  c.args = Json{{"imagePath", path}};
  c.reply = pending.handle();
  // `command_quick` has to decline by returning false and leave the reply unanswered, because the
  // same call is then passed to `command_dispatcher`, which answers it.
  EXPECT_FALSE(command_quick(c)) << "answered on the delivering thread";
  EXPECT_FALSE(pending.answered_now());
  ASSERT_TRUE(command_dispatcher(c));
  auto answer = pending.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  // The stored bytes come back as a JSON string, hence the quotes inside the payload.
  EXPECT_EQ(answer->payload, "\"abcd\"");
  // The state belongs to the whole test program. Taking the service out again keeps later tests
  // from finding one that works on this test's database.
  state->thumbnail_service.reset();
}

TEST(ReplyHandle, DroppedHandleRejects) {
  PendingCall pending;
  { platform::ReplyHandle h = pending.handle(); }
  // The handle was destroyed unanswered at the end of its block, and that alone has to produce the
  // rejection. Without it a caller would wait for a reply that nobody can send any more.
  auto a = pending.wait(std::chrono::seconds(30));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(pending.count(), 1);
}

}  // namespace
