import { beforeEach, describe, expect, it, vi } from "vitest";
import { core } from "./fakeCore";
import * as client from "../state/client";
import { defaultFilters, defaultSortBy } from "../state/appStore";

beforeEach(() => core.reset());

describe("short cuts", () => {
  it.each(["", "   ", undefined as unknown as string])("a folder path %j answers [] without the core", async (path) => {
    expect(await client.get_catalog_dir_images(path, defaultSortBy(), defaultFilters())).toEqual([]);
    expect(await client.get_images_in_folder(path)).toEqual([]);
    expect(core.calls).toEqual([]);
  });
});

describe("what is sent", () => {
  it("image lists: sort choice split, empty chain positions dropped", async () => {
    core.handlers.set("get_catalog_dir_images", () => []);
    const f = { fieldName: "exif.camera_make", fieldValue: "Canon" };
    const filters = { ...defaultFilters(), metadataFilters: [f, null, null, null] };
    await client.get_catalog_dir_images("/p", { order: "asc", option: { value: "name", label: "File Name" } }, filters);
    expect(core.calls[0].args).toEqual({
      dirPath: "/p",
      sortOption: "name",
      sortOrder: "asc",
      filters: { attributeFilter: {}, textFilter: null, metadataFilters: [f], semanticSearchText: null },
    });
    expect(filters.metadataFilters).toHaveLength(4);
  });

  it("column values: only the filters before the position", async () => {
    core.handlers.set("get_column_values", () => []);
    const F = (n: number) => ({ fieldName: "f", fieldValue: String(n) });
    await client.get_column_values("/p", "exif.lens_model", [F(0), null, F(2)], 2);
    expect(core.calls[0].args).toEqual({ path: "/p", column: "exif.lens_model", metadataFilters: [F(0)] });
  });

  it("presets: fields travel as JSON text of pairs and come back as an object", async () => {
    core.handlers.set("update_metadata_preset", () => null);
    core.handlers.set("get_metadata_presets", () => [{ id: 1, name: "p", fields: '[["city","Oslo"],["title","T"]]' }]);
    await client.update_metadata_preset({ id: null, name: "p", values: { city: "Oslo", title: "T" } });
    expect(core.calls[0].args).toEqual({ id: null, name: "p", fields: '[["city","Oslo"],["title","T"]]' });
    expect(await client.get_metadata_presets()).toEqual([{ id: 1, name: "p", fields: { city: "Oslo", title: "T" } }]);
  });

  it("a stored preset that is not JSON fails the whole list after its console line", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    core.handlers.set("get_metadata_presets", () => [{ id: 1, name: "p", fields: "[oops" }]);
    await expect(client.get_metadata_presets()).rejects.toBeTruthy();
    expect(err.mock.calls[0][0]).toBe("Error fetching metadata presets");
  });

  it("failures pass through untouched", async () => {
    core.handlers.set("get_thumbnail", () => {
      throw "Error creating thumbnail the thumbnail service is not running";
    });
    await expect(client.get_thumbnail("/a.jpg")).rejects.toBe("Error creating thumbnail the thumbnail service is not running");
    expect(core.calls[0].args).toEqual({ imagePath: "/a.jpg" });
  });
});
