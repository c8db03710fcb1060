/*
 * Drives one record through two ingest runs in the order start, progress, end, and reads its
 * summary between the steps. A progress payload is a pair of results and percent; the results add
 * up over a run, and the next start clears them.
 */
#include "main/last_ingest.hpp"

#include <gtest/gtest.h>

namespace {

Json ok(int id, const std::string& path, bool duplicate = false) {
  Json r = {{"Ok", Json::array({id, path})}};
  if (duplicate) r["duplicate"] = true;
  return r;
}
Json err(const std::string& msg, const std::string& path) { return {{"Err", {{"msg", msg}, {"image_path", path}}}}; }

TEST(LastIngest, CountsWhatEachRunLeftAndForgetsItAtTheNext) {
  LastIngest record;
  EXPECT_TRUE(record.summary().is_null()) << "no run yet";

  record.start();
  record.progress(Json::array({Json::array(), 1}));
  // A file catalogued where it lies is skipped, and counted apart too.
  Json in_place = ok(4, "/card/d.png", true);
  in_place["in_place"] = true;
  // Three results, two of them marked duplicate: with the error sent later, the run ends at 4
  // results, 2 skipped, 1 in place and 1 failed.
  record.progress(Json::array({Json::array({ok(1, "/a.png"), ok(2, "/b.png", true), in_place}), 50}));
  // Not a payload: ignored.
  record.progress(Json("blah"));
  auto running = record.summary();
  EXPECT_FALSE(running["ended"].get<bool>());
  EXPECT_EQ(running["percent"].get<double>(), 50);
  record.progress(Json::array({Json::array({err("Read-only file system", "/c.png")}), 100}));
  // An empty text ends the run without an error, which the summary shows as null.
  record.end("");
  auto first = record.summary();
  EXPECT_TRUE(first["ended"].get<bool>());
  EXPECT_EQ(first["results"], 4);
  EXPECT_EQ(first["skipped"], 2);
  EXPECT_EQ(first["in_place"], 1);
  EXPECT_EQ(first["failed"], 1);
  EXPECT_EQ(first["failures"], Json::array({{{"msg", "Read-only file system"}, {"image_path", "/c.png"}}}));
  EXPECT_TRUE(first["error"].is_null());

  record.start();
  Json many = Json::array();
  // Five failures more than the record keeps: the counts still take in all of them, while the list
  // of failures stops at kKeptFailures.
  for (size_t i = 0; i < LastIngest::kKeptFailures + 5; ++i) many.push_back(err("gone", "/x" + std::to_string(i)));
  record.progress(Json::array({many, 100}));
  record.end("Error ingesting images the card is gone");
  auto second = record.summary();
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(second["results"], LastIngest::kKeptFailures + 5);
  EXPECT_EQ(second["skipped"], 0);
  EXPECT_EQ(second["in_place"], 0);
  EXPECT_EQ(second["failed"], LastIngest::kKeptFailures + 5);
  EXPECT_EQ(second["failures"].size(), LastIngest::kKeptFailures);
  EXPECT_EQ(second["error"], "Error ingesting images the card is gone");
}

}  // namespace
