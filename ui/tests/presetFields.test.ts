import { describe, expect, it } from "vitest";
import { core } from "./fakeCore";
import * as client from "../state/client";
import {
  copyrightStatusOptions,
  emptyPresetFields,
  formFields,
  isValidDmsCoordinates,
  messages,
  presetFieldGroups,
  presetImagePatch,
  presetWrites,
  storedFieldsText,
  validatePreset,
} from "../presets/presetFields";

describe("GPS coordinates in degrees, minutes and seconds", () => {
  it.each([
    ["40°26′46″N 79°58′56″W", true],
    ["40°26'46.5\"N 79°58'56\"W", true],
    ["90°0′0″N 180°0′0″E", true],
    ["-12°30′15.25″s 120°5′5″e", true],
    ["0°0′0″ 0°0′0″", true],
    ["40.446 -79.982", false],
    ["91°0′0″N 10°0′0″E", false],
    ["90°1′0″N 10°0′0″E", false],
    ["40°61′0″N 10°0′0″E", false],
    ["10°0′0″N 800°0′0″E", false],
    ["40°05′03″N 079°08′09.5″W", true], // leading zeros
    ["40°26′46″S 181°0′0″E", false], // longitude over 180
    ["40°26′46″N 799°0′0″E", false],
    ["40°26′46″N 180°0′1″E", false],
    ["40°26′46″N 180°0′0.5″E", false],
    ["40°26′46″X 79°58′56″Y", false], // no such hemispheres
    ["40°26′46″N 79°58′56″N", false], // a latitude's letter on the longitude
    ["40°26′46″E 79°58′56″W", false],
    ["40°26′46″NN 79°58′56″W", false],
    ["40°26′46″Ñ 79°58′56″W", false],
    ["40°60′0″N 10°0′0″E", false], // minutes and seconds under 60
    ["40°0′60″N 10°0′0″E", false],
    ["40°0′59.99″N 10°59′59.99″E", true],
    ["40°26′46″N 79°60′0″E", false],
    ["100°0′0″N 10°0′0″E", false],
    ["40°26′46″N  79°58′56″W", false], // two spaces: the second piece is empty
    ["40°26′46″N", false], // no second piece
    ["40°26′46 79°58′56″W", false], // nothing follows the seconds
    ["", false],
  ])("%j → %s", (text, ok) => {
    expect(isValidDmsCoordinates(text)).toBe(ok);
  });
});

describe("the form's checks", () => {
  const values = (extra: Record<string, string | number>) => ({ ...formFields(emptyPresetFields), ...extra });
  it.each([
    ["a name of blanks only", "   ", {}, { name: messages.name }],
    ["a name with a trailing blank", "Trip ", {}, {}],
    ["bad GPS", "p", { gps_status: "40.446 -79.982" }, { gps_status: messages.gps }],
    ["altitude 12.5", "p", { gps_altitude: "12.5" }, {}],
    ["altitude 1e3", "p", { gps_altitude: "1e3" }, {}],
    ["altitude of blanks", "p", { gps_altitude: "  " }, {}],
    ["altitude 12m", "p", { gps_altitude: "12m" }, { gps_altitude: messages.altitude }],
    ["rating 5", "p", { rating: 5 }, {}],
    ["an emptied rating", "p", { rating: "" }, {}],
    ["rating 2.5", "p", { rating: 2.5 }, { rating: messages.rating }],
    ["rating 6", "p", { rating: 6 }, { rating: messages.rating }],
    ["rating -1", "p", { rating: -1 }, { rating: messages.rating }],
    ["rating typed as an incomplete number", "p", { rating: "-" }, { rating: messages.rating }],
  ])("%s", (_what, name, extra, errors) => {
    expect(validatePreset(name, values(extra))).toEqual(errors);
  });

  it("several failing fields are all reported together", () => {
    expect(Object.keys(validatePreset("", values({ gps_status: "x", gps_altitude: "y", rating: 9 })))).toEqual([
      "name",
      "gps_status",
      "gps_altitude",
      "rating",
    ]);
  });
});

describe("the preset's fields as stored text", () => {
  it("a new preset: the GPS pair first, then rating 0 and every other field empty, in group order", () => {
    const order = presetFieldGroups.flatMap((g) => g.fields.map((f) => f.value)).filter((f) => f !== "gps_status" && f !== "gps_altitude");
    const pairs = JSON.parse(storedFieldsText(formFields(emptyPresetFields)));
    expect(pairs).toEqual([["gps_status", ""], ["gps_altitude", ""], ...order.map((f) => [f, f === "rating" ? 0 : ""])]);
  });

  it("an edited preset keeps its own order; a field it lacks is added empty; the name is no pair", () => {
    const stored = { title: "T", rating: 3, city: "Oslo" };
    const pairs: [string, unknown][] = JSON.parse(storedFieldsText(formFields(stored)));
    expect(pairs.slice(0, 5)).toEqual([
      ["gps_status", ""],
      ["gps_altitude", ""],
      ["title", "T"],
      ["rating", 3],
      ["city", "Oslo"],
    ]);
    expect(pairs.map((p) => p[0])).not.toContain("name");
    expect(pairs.find((p) => p[0] === "tag")).toEqual(["tag", ""]);
  });

  it("goes to the core as the list of pairs and comes back as an object", async () => {
    core.reset();
    let saved = "";
    core.handlers.set("update_metadata_preset", (a) => {
      saved = a!.fields as string;
      return null;
    });
    await client.update_metadata_preset({ id: null, name: "p", values: { city: "Oslo", title: "T", rating: 2 } });
    expect(core.callsOf("update_metadata_preset")[0].args).toEqual({ id: null, name: "p", fields: '[["city","Oslo"],["title","T"],["rating",2]]' });
    core.handlers.set("get_metadata_presets", () => [{ id: 4, name: "p", fields: saved }]);
    expect(await client.get_metadata_presets()).toEqual([{ id: 4, name: "p", fields: { city: "Oslo", title: "T", rating: 2 } }]);
  });

  it("the creator's country is written to the catalog's country", () => {
    expect(presetWrites({ country: "Norway", city: "Oslo" })).toEqual([
      ["country_name", "Norway"],
      ["city", "Oslo"],
    ]);
  });

  it("applying writes every field as text, a number in decimal notation, a missing one empty", () => {
    expect(presetWrites({ rating: 3, title: "T", caption: "" })).toEqual([
      ["rating", "3"],
      ["title", "T"],
      ["caption", ""],
    ]);
  });

  it("the copyright status offers the catalog's texts", () => {
    expect(copyrightStatusOptions).toEqual(["Unknown", "Copyrighted", "Public Domain"]);
  });
});

describe("what an applied preset makes of the image's list entry", () => {
  const image = { rating: 4, tags: ["sea", "dog"] };
  it.each([
    [
      "a rating and keywords joined to the image's own",
      { rating: 3, tag: "alps, dog\n lakes ,, alps\r\n" },
      { rating: 3, tags: ["sea", "dog", "alps", "lakes"] },
    ],
    ["a blank rating is 0; keywords the image has already change nothing", { rating: "", tag: " sea ,dog" }, { rating: 0 }],
    ["neither field: nothing", { title: "Dusk" }, {}],
    ["a keyword is kept as typed inside, only its surrounding blanks go", { tag: "  Big  Sur \t" }, { tags: ["sea", "dog", "Big  Sur"] }],
  ])("%s", (_what, fields, patch) => {
    expect(presetImagePatch(fields, image)).toEqual(patch);
  });
});
