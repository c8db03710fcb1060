// Why a call of the core failed, as far as the page's channel knows: the
// core did not answer at all, it refused the page's token (a Korvel started
// again), the browser refused a request that outlives the page (those of a
// page may carry 64 KiB together), or the core answered with a failure of
// its own (its text, as it gave it).
export type FailureKind = "unreachable" | "token" | "budget" | "core";

// A failure of the channel itself; the core's own failures stay as the core
// gave them.
export class CallFailure extends Error {
  constructor(
    readonly kind: Exclude<FailureKind, "core">,
    message: string,
  ) {
    super(message);
  }
  // Shown as its words alone, as the texts it replaces were.
  override toString() {
    return this.message;
  }
}

export function failureKind(e: unknown): FailureKind {
  if (e instanceof CallFailure) return e.kind;
  // A request that got no answer at all (fetch rejects with a TypeError).
  if (e instanceof TypeError) return "unreachable";
  return "core";
}
