import { describe, expect, it } from "vitest";
import { captureDateText, folderName } from "../metadata/captureDate";
import { exposureText, lensText, positionText } from "../metadata/exifText";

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

describe("exposure", () => {
  it.each([
    ["the APEX values", { shutter_speed: "1/161 s", aperture_value: "F7.1", exposure_time: "1/160 s", f_number: "F7" }, "1/161 s at F7.1"],
    ["exposure time and f-number when the camera wrote no APEX values", { exposure_time: "1/160 s", f_number: "F7.1" }, "1/160 s at F7.1"],
    ["one of each kind", { shutter_speed: "", exposure_time: "1/60 s", aperture_value: "F2.8" }, "1/60 s at F2.8"],
    ["a time alone", { exposure_time: "1/60 s" }, "1/60 s"],
    ["an aperture alone", { f_number: "F8", shutter_speed: null }, "F8"],
    ["nothing", {}, ""],
    ["a decimal time as the fraction a camera shows", { exposure_time: "0.00761035 s", f_number: "F2.8" }, "1/131 s at F2.8"],
    ["a decimal APEX time without its unit", { shutter_speed: "0.005", aperture_value: "f/4" }, "1/200 at f/4"],
    ["a time near a second stays a decimal", { exposure_time: "0.8 s" }, "0.8 s"],
    ["seconds stay seconds", { exposure_time: "2.5 s" }, "2.5 s"],
  ])("%s", (_what, exif, shown) => {
    expect(exposureText(exif)).toBe(shown);
  });
});

describe("GPS position", () => {
  it.each([
    [{ gps_latitude: `43deg 28' 3" N`, gps_longitude: `11deg 53' 6" W` }, `43° 28' 3" N, 11° 53' 6" W`],
    [{ gps_latitude: `0deg 22' 0" S` }, `0° 22' 0" S`],
    [{ gps_latitude: "", gps_longitude: `11deg 53' 6" W` }, ""],
    [{}, ""],
  ])("%j shows %j", (exif, shown) => {
    expect(positionText(exif)).toBe(shown);
  });
});

describe("lens", () => {
  it.each([
    ["24/1 70/1 28/10 28/10", "24-70 mm f/2.8"],
    ["18/1 55/1 35/10 56/10", "18-55 mm f/3.5-5.6"],
    ["50/1 50/1 0/0 0/0", "50 mm"],
    ["50/1 50/1 18/10 18/10", "50 mm f/1.8"],
    ["0/0 0/0 0/0 0/0", "0/0 0/0 0/0 0/0"],
    ["EF24-70mm f/2.8L II USM", "EF24-70mm f/2.8L II USM"],
    ["24 70 2.8 4", "24-70 mm f/2.8-4"],
  ])("%j shows %j", (text, shown) => {
    expect(lensText(text)).toBe(shown);
  });
});
