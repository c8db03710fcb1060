// The page's channel over HTTP, with the browser's fetch stood in for.
import { afterEach, describe, expect, it, vi } from "vitest";
import { CallFailure, failureKind } from "../platform/failures";
import { invoke, keepaliveRoom, KEEPALIVE_BUDGET, onTokenRefused } from "../platform/bridge";

afterEach(() => void vi.unstubAllGlobals());

describe("the channel's failures", () => {
  it("a refused token is told once however many calls it refuses, and each call fails with its kind", async () => {
    const told = vi.fn();
    onTokenRefused(told);
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response("", { status: 401 })),
    );
    const failures = await Promise.all([1, 2, 3].map(() => invoke("get_tags").catch((e: unknown) => e)));
    expect(told).toHaveBeenCalledTimes(1);
    expect(failures.map(failureKind)).toEqual(["token", "token", "token"]);
    expect(String(failures[0])).toMatch(/^Korvel was started again/);
  });

  it("a call that gets no answer fails as not answering; the core's own failure stays its text", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))),
    );
    const e = await invoke("get_tags").catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CallFailure);
    expect([failureKind(e), String(e)]).toEqual(["unreachable", "Korvel is not answering"]);
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response(JSON.stringify({ err: "Korvel is not answering" }))),
    );
    const own = await invoke("get_tags").catch((x: unknown) => x);
    expect([failureKind(own), own]).toEqual(["core", "Korvel is not answering"]);
  });

  it("requests that outlive the page are counted against the browser's 64 KiB while on their way, and one past it is refused unsent", async () => {
    let answer!: () => void;
    const fetch = vi.fn((_url: string, init: RequestInit) =>
      init.keepalive ? new Promise<Response>((r) => (answer = () => r(new Response('{"ok":null}')))) : Promise.resolve(new Response('{"ok":null}')),
    );
    vi.stubGlobal("fetch", fetch);
    const big = { text: "x".repeat(40000) };
    const first = invoke("update_metadata", big, { keepalive: true });
    expect(keepaliveRoom()).toBe(KEEPALIVE_BUDGET - JSON.stringify(big).length);
    const second = await invoke("update_metadata", big, { keepalive: true }).catch((e: unknown) => e);
    expect(failureKind(second)).toBe("budget");
    expect(fetch).toHaveBeenCalledTimes(1);
    answer();
    await first;
    expect(keepaliveRoom()).toBe(KEEPALIVE_BUDGET);
  });
});
