#!/usr/bin/env python3
"""Fetches the model that the neural recogniser's tests run into the Hugging Face hub's cache,
with the hub's own client (huggingface_hub, from the project's virtual environment), and makes
a symbolic link to its snapshot folder, which the tests are given:

  fetch_model.py LINK [REPO_ID]

REPO_ID defaults to facebook/wav2vec2-base-960h. The cache and the endpoint are the client's
(HF_HOME, HF_HUB_CACHE, HF_ENDPOINT and the other HF_* variables). Files already in the cache
are not fetched again; when the hub cannot be reached the client falls back to a complete
cached snapshot, and without one this says so plainly and fails.
"""
import os
import sys

FILES = ["config.json", "vocab.json", "preprocessor_config.json", "model.safetensors"]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    link = sys.argv[1]
    repo = sys.argv[2] if len(sys.argv) == 3 else "facebook/wav2vec2-base-960h"
    try:
        from huggingface_hub import snapshot_download
    except ImportError as e:
        sys.exit(f"huggingface_hub is missing from {sys.prefix} (scripts/install-deps): {e}")
    try:
        folder = snapshot_download(repo, allow_patterns=FILES)
    except Exception as e:  # the client's errors for a network, a hub or a cache problem
        sys.exit(f"the Hugging Face hub cannot be reached: {type(e).__name__}: {e}")
    missing = [f for f in FILES if not os.path.isfile(os.path.join(folder, f))]
    if missing:
        sys.exit(f"the Hugging Face hub cannot be reached: {repo} in {folder} lacks {missing}")
    os.makedirs(os.path.dirname(os.path.abspath(link)), exist_ok=True)
    temporary = f"{link}.{os.getpid()}"
    os.symlink(folder, temporary)
    os.replace(temporary, link)
    print(f"{repo}: {folder}")


if __name__ == "__main__":
    main()
