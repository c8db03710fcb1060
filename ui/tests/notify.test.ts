import { beforeEach, describe, expect, it } from "vitest";
import { CallFailure } from "../platform/failures";
import { causeOf, clearNotices, notifyChangeNotSaved, setNotifySink, type Note } from "../state/notify";

const refused = () => new CallFailure("token", "Korvel was started again: open the address it printed (with its new token) to go on");

const notes: Note[] = [];
setNotifySink((n) => notes.push(n));

beforeEach(() => {
  clearNotices();
  notes.length = 0;
});

describe("failure notices", () => {
  it("twenty changes lost to an unreachable core make one notice that stays, counting them, in words", () => {
    for (let i = 0; i < 20; i++) notifyChangeNotSaved(`The flag of img${i}.jpg`, new TypeError("Failed to fetch"));
    expect(new Set(notes.map((n) => n.id)).size).toBe(1);
    expect(notes.every((n) => n.autoClose === false)).toBe(true);
    expect(notes[0]).toMatchObject({ update: false, message: "The flag of img0.jpg was not saved: Korvel is not answering" });
    expect(notes.slice(1).every((n) => n.update)).toBe(true);
    expect(notes[19].message).toBe("Korvel is not answering: 20 changes were not saved");
    expect(notes.some((n) => n.message.includes("TypeError"))).toBe(false);
  });

  it("each cause has its own notice, and a dismissed notice starts counting anew", () => {
    notifyChangeNotSaved("The flag of a.jpg", new TypeError("Failed to fetch"));
    notifyChangeNotSaved("The flag of b.jpg", refused());
    notifyChangeNotSaved("The rating of c.jpg", "Error changing image rating database is locked");
    notifyChangeNotSaved("The flag of d.jpg", refused());
    expect(new Set(notes.map((n) => n.id)).size).toBe(3);
    expect(notes[3]).toMatchObject({ id: notes[1].id, message: "Korvel was started again: 2 changes were not saved" });
    expect(notes[2].message).toBe("The rating of c.jpg was not saved: Error changing image rating database is locked");
    notes[0].onClose!();
    notifyChangeNotSaved("The flag of e.jpg", new TypeError("Failed to fetch"));
    expect(notes[4]).toMatchObject({ update: false, message: "The flag of e.jpg was not saved: Korvel is not answering" });
    expect(notes[4].id).not.toBe(notes[0].id);
  });

  // By the kind the page's channel gives a failure, not by its words: a
  // text of the core that happens to read as one of the channel's is the
  // core's.
  it.each([
    [new TypeError("NetworkError when attempting to fetch resource."), "unreachable", "Korvel is not answering"],
    [new CallFailure("unreachable", "Korvel is not answering"), "unreachable", "Korvel is not answering"],
    [refused(), "token", "Korvel was started again"],
    [new CallFailure("budget", "no room"), "budget", "The page was closing and had no room left to send it"],
    ["Korvel is not answering", "core:Korvel is not answering", "Korvel is not answering"],
    ["HTTP 500", "core:HTTP 500", "Korvel answered with error 500"],
    [new Error("disk full"), "core:disk full", "disk full"],
  ])("%s is told as its cause", (e, key, words) => {
    expect(causeOf(e)).toEqual({ key, words });
  });
});
