"""Opens pages of the built site in headless Chromium and checks each screenshot
shows a rendered page: not one flat colour, with enough text and pictures on it.

    .venv/bin/python docs/screenshot_check.py docs/_build/html OUT_DIR index.html ik.html ...
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

WINDOW = (1280, 1400)
# A blank or failed page is one colour; a rendered one has text (dark on light)
# over a good part of it. Thresholds well below what a page of this site shows.
MIN_STD = 20.0
MIN_INKED_SHARE = 0.02


def screenshot(chromium, page, output):
    with tempfile.TemporaryDirectory() as profile:
        subprocess.run(
            [
                chromium,
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--hide-scrollbars",
                f"--user-data-dir={profile}",
                f"--window-size={WINDOW[0]},{WINDOW[1]}",
                f"--screenshot={output}",
                page.resolve().as_uri(),
            ],
            check=True,
            capture_output=True,
            timeout=120,
        )


def rendered(image_path):
    grey = np.asarray(Image.open(image_path).convert("L"), dtype=float)
    background = np.median(grey)
    inked = np.mean(np.abs(grey - background) > 40)
    return grey.std(), inked


def main():
    site, out_dir, pages = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3:]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        sys.exit("no chromium (bash scripts/setup.sh --browser installs it)")
    out_dir.mkdir(parents=True, exist_ok=True)
    failed = False
    for page in pages:
        output = out_dir / (pathlib.Path(page).stem + ".png")
        screenshot(chromium, site / page, output)
        std, inked = rendered(output)
        ok = std >= MIN_STD and inked >= MIN_INKED_SHARE
        failed |= not ok
        print(
            f"   {page}: {'rendered' if ok else 'BLANK'} (grey std {std:.0f}, "
            f"{inked:.1%} of the pixels inked) -> {output}"
        )
    if failed:
        sys.exit("screenshot_check: a page came out blank")


if __name__ == "__main__":
    main()
