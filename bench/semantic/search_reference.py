#!/usr/bin/python3
"""The reference of bench_semantic_search: PyTorch's stock modules compute the
text features of CLIP's text tower (random weights), an exhaustive inner
product over the stored vectors (held in memory) gives the 20 best, and the
sqlite3 module reads those images' rows as JSON, best first.
Started once:  search_reference.py <vectors.f32> <ids.i64> <catalog.db>
Requests on standard input, one per line: the token ids of a query text,
separated by blanks; answers: the number of bytes of the JSON reply.
"rss" answers the peak resident memory in MiB."""
import json
import resource
import sqlite3
import sys

import numpy as np
import torch

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from torch_reference import Text, openblas  # noqa: E402

COLUMNS = ("lf.original_file_name, lf.extension, lf.file_created_time, lf.image_path, i.id, i.library_file_id, "
           "i.rating, i.flag, i.color_label, i.capture_time, i.file_width, i.file_height, folder.path as parent_path")


def main():
    vectors = torch.from_numpy(np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 512))
    ids = np.fromfile(sys.argv[2], dtype=np.int64)
    db = sqlite3.connect(f"file:{sys.argv[3]}?mode=ro", uri=True)
    torch.set_num_threads(1)
    blas = openblas()
    if blas:
        blas.openblas_set_num_threads(1)
    text = Text().eval()
    print("ready", flush=True)
    with torch.inference_mode():
        for line in sys.stdin:
            if line.strip() == "rss":
                print(f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}", flush=True)
                continue
            tokens = torch.tensor([[int(w) for w in line.split()]])
            query = text(tokens)[0]
            scores, at = torch.topk(vectors @ query, 20)
            best = [int(ids[k]) for k in at[:19]]
            marks = ", ".join("?" * len(best))
            order = " ".join(f"WHEN {i} THEN {p}" for p, i in enumerate(best))
            rows = db.execute(
                f"select {COLUMNS} from library_file as lf join image as i on lf.id == i.library_file_id "
                f"left join folder on lf.folder_id = folder.id where i.id in ({marks}) "
                f"order by case i.id {order} end", best).fetchall()
            print(len(json.dumps(rows)), flush=True)


if __name__ == "__main__":
    main()
