import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStallWatch, SAVED_TEXT, waitingText } from "../state/stallWatch";
import type { Note } from "../state/notify";

describe("changes that wait for a Korvel not answering", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());
  const watch = () => {
    const notes: Note[] = [];
    const withdrawn: string[] = [];
    return {
      notes,
      withdrawn,
      w: createStallWatch(
        (n) => notes.push(n),
        (id) => withdrawn.push(id),
        5000,
      ),
    };
  };

  it("are told after five seconds without an answer, counted, and told saved once they land", () => {
    const { notes, w } = watch();
    w.report("marks", 1, false);
    vi.advanceTimersByTime(4000);
    // An answer starts the wait anew.
    w.report("marks", 1, true);
    vi.advanceTimersByTime(4000);
    expect(notes).toEqual([]);
    w.report("fields", 2, false);
    vi.advanceTimersByTime(1000);
    expect(notes).toMatchObject([{ message: waitingText(3), color: "red", autoClose: false, update: false }]);
    w.report("marks", 4, false);
    expect(notes.at(-1)).toMatchObject({ message: waitingText(6), update: true });
    w.report("marks", 0, true);
    w.report("fields", 0, true);
    expect(notes.at(-1)).toMatchObject({ title: "Saved", message: SAVED_TEXT, color: "green", update: true });
    expect(notes.length).toBe(4);
  });

  it("say nothing when the writes are answered in time, and give way to the notice of a refused token", () => {
    const { notes, withdrawn, w } = watch();
    w.report("marks", 2, false);
    w.report("marks", 0, true);
    vi.advanceTimersByTime(10000);
    expect(notes).toEqual([]);
    w.report("marks", 2, false);
    vi.advanceTimersByTime(5000);
    expect(notes.length).toBe(1);
    w.report("marks", 2, false, true);
    expect(withdrawn).toEqual([notes[0].id]);
    vi.advanceTimersByTime(10000);
    expect(notes.length).toBe(1);
  });
});
