// Metadata writes of one image go to the core one after another, in the
// order they were made: the core runs every command as its own task, so
// writes in flight together could land in any order and leave an older
// text stored than the one last typed.
export type MetadataWrite = (imageId: number, fields: [string, string][]) => Promise<unknown>;

export function createWriteQueue(write: MetadataWrite, onSettled: (imageId: number) => void) {
  const tails = new Map<number, Promise<unknown>>();
  const pending = new Map<number, number>();

  return function enqueue(imageId: number, fields: [string, string][]): Promise<unknown> {
    pending.set(imageId, (pending.get(imageId) ?? 0) + 1);
    const before = tails.get(imageId) ?? Promise.resolve();
    const run = before.then(
      () => write(imageId, fields),
      () => write(imageId, fields),
    );
    const done = run.then(
      () => true,
      () => false,
    );
    tails.set(imageId, done);
    void done.then((ok) => {
      const left = (pending.get(imageId) ?? 1) - 1;
      if (left === 0) {
        pending.delete(imageId);
        tails.delete(imageId);
      } else {
        pending.set(imageId, left);
      }
      // Fetching the records again once the last write has landed is
      // enough: the inputs the user typed into keep their own text anyway.
      if (ok && left === 0) onSettled(imageId);
    });
    return run;
  };
}
