#!/usr/bin/python3
"""The reference of bench_semantic_search: PyTorch's stock modules compute the
text features of CLIP's text tower (random weights), an exhaustive inner
product over the stored vectors (held in memory) gives the 20 best, and the
sqlite3 module reads those images' rows and writes them as korvel's reply
does (the same keys in the same order, compact), best first.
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

COLUMNS = ("i.id, i.library_file_id, lf.original_file_name, lf.extension, lf.file_created_time, lf.image_path, "
           "folder.path as parent_path, i.rating, i.flag, i.color_label, i.capture_time, i.file_width, "
           "i.file_height, json_group_array(tag.tag_name) as tags")
KEYS = ("id", "library_file_id", "original_file_name", "extension", "file_created_time", "image_path",
        "parent_path", "rating", "flag", "color_label", "capture_time", "file_width", "file_height", "tags")
TEXTS = {"original_file_name", "extension", "file_created_time", "image_path", "parent_path", "flag",
         "color_label", "capture_time"}


def record(row):
    """One image as korvel's reply writes it: missing texts empty, missing
    numbers 0, the tags a list of texts."""
    out = {}
    for key, value in zip(KEYS, row):
        if key == "tags":
            value = [t for t in json.loads(value) if t is not None]
        elif value is None:
            value = "" if key in TEXTS else 0
        out[key] = value
    return out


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
                f"left join tag on tag.image_id = i.id left join folder on lf.folder_id = folder.id "
                f"where i.id in ({marks}) group by i.id order by case i.id {order} end", best).fetchall()
            reply = json.dumps({"ok": [record(r) for r in rows]}, separators=(",", ":"), ensure_ascii=False)
            print(len(reply.encode()), flush=True)


if __name__ == "__main__":
    main()
