import { describe, expect, it } from "vitest";
import { captureDateText, folderName } from "../metadata/captureDate";

describe("capture date", () => {
  it.each([
    ["2023:07:04 18:30:05", "07/04/2023"],
    ["2023-07-04T18:30:05.000Z", "07/04/2023"],
    ["2024:01:09 08:00:00", "01/09/2024"],
    ["2024::09 08:00:00", ""], // an empty piece is month 0
    ["2024:01:09", ""], // no time: no moment
    ["", ""],
    [null, ""],
    ["2023:02:30 00:00:00", ""],
    ["2023:13:01 00:00:00", ""],
    ["0099:12:31 23:59:59", "12/31/0099"],
  ])("%j shows %j", (text, shown) => {
    expect(captureDateText(text)).toBe(shown);
  });
});

describe("folder of a parent path", () => {
  it.each([
    ["/Volumes/Card/Photos", "Photos"],
    ["/Volumes/Card/Photos/", ""],
    ["", ""],
  ])("%j → %j", (path, shown) => {
    expect(folderName(path)).toBe(shown);
  });
});
